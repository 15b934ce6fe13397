#include "agent/internal/notify/sock.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent/internal/notify/notify.h"
#include "pkg/base/format.h"
#include "pkg/base/unix_socket.h"

namespace quenlor::notify::sock {

base::Result<sockaddr_un> Address(const std::string& path) {
  static_assert(base::kMaxUnixSocketPath == kMaxSocketPath);
  return base::UnixSocketAddress(path);
}

namespace {

/// 0 for a wait that ended ready, else the errno that tells why it did not.
int ErrnoOf(base::Wake w) {
  switch (w) {
    case base::Wake::kReady: return 0;
    case base::Wake::kStopped: return ECANCELED;
    case base::Wake::kTimedOut: return ETIMEDOUT;
    case base::Wake::kFailed: return errno;
  }
  return EINVAL;
}

/// Waits for events on fd; 0 when it is ready.
int PollOne(int fd, short events, std::optional<Clock::time_point> deadline, const base::Waiter* waiter) {
  const base::Waiter plain;
  return ErrnoOf((waiter ? *waiter : plain).Wait(fd, events, deadline));
}

}  // namespace

std::expected<Fd, int> Dial(const sockaddr_un& addr, std::optional<Clock::time_point> deadline,
                            const base::Waiter* waiter) {
  const base::Waiter plain;
  return base::DialUnix(addr, deadline, waiter ? *waiter : plain);
}

int Conn::Wait(short events) { return PollOne(fd_.get(), events, deadline_, waiter_); }

namespace {
constexpr size_t kChunk = 16 * 1024;  // the most one read adds to the buffer
}

void Conn::Compact() {
  buf_.erase(0, start_);
  scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
  start_ = 0;
  if (buf_.capacity() > 2 * buf_.size() + kChunk) buf_.shrink_to_fit();
}

void Conn::TakeLine(std::string& line, size_t end, size_t next) {
  if (end > start_ && buf_[end - 1] == '\r') --end;
  line.assign(buf_, start_, end - start_);
  start_ = next;
  if (start_ >= buf_.size()) {
    std::string().swap(buf_);  // nothing left: give the memory back
    start_ = scanned_ = 0;
  } else if (buf_.capacity() > 2 * (buf_.size() - start_) + 2 * kChunk) {
    Compact();  // a long line went out: keep only what follows it
  }
}

Conn::Read Conn::ReadLine(std::string& line, size_t max, int* err) {
  for (;;) {
    size_t nl = buf_.find('\n', std::max(start_, scanned_));
    if (nl != std::string::npos) {
      TakeLine(line, nl, nl + 1);
      return Read::kLine;
    }
    scanned_ = buf_.size();
    if (eof_) {
      if (start_ >= buf_.size()) return Read::kEnd;
      TakeLine(line, buf_.size(), buf_.size());
      return Read::kLine;
    }
    if (buf_.size() - start_ >= max) return Read::kTooLong;
    if (start_ > 0) Compact();  // keep only the part of a line not handed out
    char chunk[kChunk];
    const size_t want = std::min(kChunk, max - buf_.size());
    ssize_t n = ::recv(fd_.get(), chunk, want, 0);
    int e = errno;
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (int w = Wait(POLLIN); w != 0) {
        *err = w;
        return Read::kFailed;
      }
      continue;
    }
    *err = e;
    return Read::kFailed;
  }
}

int Conn::WriteAll(std::string_view data) {
  const base::Waiter plain;
  return ErrnoOf(base::SendAll(fd_.get(), data, waiter_ ? *waiter_ : plain, deadline_));
}

}  // namespace quenlor::notify::sock
