#include "agent/internal/notify/sock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

StopFd::StopFd(const base::Stop& stop) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;  // without it, waits only end at their deadline
  fd_ = std::make_shared<Fd>(fd);
  sub_ = stop.OnRaise([fd = fd_] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd->get(), &one, sizeof one);
  });
}

namespace {

int MillisUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

/// Polls fd for events, and cancel_fd for readability. 0 when fd is ready.
int PollOne(int fd, short events, std::optional<Clock::time_point> deadline, int cancel_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(p, cancel_fd >= 0 ? 2 : 1, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (cancel_fd >= 0 && (p[1].revents & POLLIN)) return ECANCELED;
    if (n == 0) {
      if (deadline && Clock::now() >= *deadline) return ETIMEDOUT;
      continue;
    }
    if (p[0].revents) return 0;
  }
}

}  // namespace

std::expected<Fd, int> Dial(const sockaddr_un& addr, std::optional<Clock::time_point> deadline, int cancel_fd) {
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    if (err == EINTR || err == EINPROGRESS) {
      // The connection completes on its own; wait for the outcome.
      if (int w = PollOne(fd.get(), POLLOUT, deadline, cancel_fd); w != 0) return std::unexpected(w);
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno);
      if (err == 0) return fd;
    }
    if (err != EAGAIN) return std::unexpected(err);
    // The listener's queue is full: the daemon is busy, try again shortly.
    auto retry = Clock::now() + std::chrono::milliseconds(10);
    if (deadline && *deadline < retry) retry = *deadline;
    if (cancel_fd >= 0) {
      pollfd p{cancel_fd, POLLIN, 0};
      if (::poll(&p, 1, MillisUntil(retry)) > 0 && (p.revents & POLLIN)) return std::unexpected(ECANCELED);
    } else {
      ::poll(nullptr, 0, MillisUntil(retry));
    }
    if (deadline && Clock::now() >= *deadline) return std::unexpected(ETIMEDOUT);
  }
}

int Conn::Wait(short events) { return PollOne(fd_.get(), events, deadline_, cancel_fd_); }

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
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int e = n < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (int w = Wait(POLLOUT); w != 0) return w;
      continue;
    }
    return e;
  }
  return 0;
}

}  // namespace quenlor::notify::sock
