// Socket plumbing of the local client socket shared by both ends: dialling
// the endpoint, reading frames from a connected stream and writing whole
// frames. On this platform the endpoint is the Unix stream socket at the
// path of client.sock itself. Header-only so that the command line's client
// uses it without linking the peer layer. Errors are errno values.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/peer/local/localwire.h"
#include "pkg/base/unix_socket.h"
#include "pkg/base/waiter.h"

namespace quenlor::peer {

/// The longest socket path a Unix socket address holds.
inline constexpr size_t kLocalMaxSocketPath = base::kMaxUnixSocketPath;

/// Fills addr for path; false when the path is empty, too long or holds a NUL.
inline bool LocalSocketAddress(std::string_view path, sockaddr_un* addr) {
  auto a = base::UnixSocketAddress(path);
  if (!a) return false;
  *addr = *a;
  return true;
}

/// Connects to the endpoint of the socket path within the time allowed
/// (base::DialUnix, a busy listener tried again until then). Gives
/// a blocking descriptor, or -1 with *err set (ENOENT: nothing there,
/// ECONNREFUSED: nobody listening, ETIMEDOUT: the listener stayed busy).
inline int DialLocal(const std::string& sock_path, std::chrono::milliseconds allow, int* err) {
  sockaddr_un addr;
  if (!LocalSocketAddress(sock_path, &addr)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  auto fd = base::DialUnix(addr, std::chrono::steady_clock::now() + allow, base::Waiter());
  if (!fd) {
    *err = fd.error();
    return -1;
  }
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd->release();
}

/// Limits how long one read may wait (zero: without limit).
inline void SetLocalReadTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/// Writes the iovecs whole, waiting for the socket as it needs; the iovecs
/// are used up on the way. 0, or the errno of the failure (EPIPE when the
/// other end has gone).
inline int WriteLocalIov(int fd, iovec* v, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return 0;
}

/// Writes one frame (header and payload in one system call where the socket
/// takes it). The payload must be at most kLocalMaxPayload. 0, or the errno
/// of the failure (EPIPE when the other end has gone).
inline int WriteLocalFrame(int fd, uint8_t kind, uint32_t id, std::string_view payload) {
  char header[kLocalHeaderSize];
  PutLocalHeader(header, kind, id, payload.size());
  iovec iov[2] = {{header, kLocalHeaderSize}, {const_cast<char*>(payload.data()), payload.size()}};
  return WriteLocalIov(fd, iov, payload.empty() ? 1 : 2);
}

/// The data frames that go to the socket in one system call at most.
inline constexpr size_t kLocalRun = 32;

/// Headers and iovecs of the data frames of id with these payloads (at most
/// kLocalRun of them), in order; the count of iovecs.
inline int PutLocalDataRun(uint32_t id, std::span<const std::string_view> payloads,
                           char (&headers)[kLocalRun][kLocalHeaderSize], iovec (&iov)[2 * kLocalRun]) {
  int n = 0;
  for (size_t i = 0; i < payloads.size() && i < kLocalRun; ++i) {
    PutLocalHeader(headers[i], kLocalData, id, payloads[i].size());
    iov[n++] = {headers[i], kLocalHeaderSize};
    if (!payloads[i].empty()) iov[n++] = {const_cast<char*>(payloads[i].data()), payloads[i].size()};
  }
  return n;
}

/// Writes bytes as data frames of id with payloads of at most chunk bytes
/// each, in order, many frames to a system call. 0, or the errno of the
/// failure.
inline int WriteLocalDataFrames(int fd, uint32_t id, std::string_view bytes, size_t chunk) {
  char headers[kLocalRun][kLocalHeaderSize];
  iovec iov[2 * kLocalRun];
  std::string_view run[kLocalRun];
  while (!bytes.empty()) {
    size_t count = 0;
    for (; count < kLocalRun && !bytes.empty(); ++count) {
      run[count] = bytes.substr(0, std::min(bytes.size(), chunk));
      bytes.remove_prefix(run[count].size());
    }
    int n = PutLocalDataRun(id, std::span<const std::string_view>(run, count), headers, iov);
    if (int e = WriteLocalIov(fd, iov, n); e != 0) return e;
  }
  return 0;
}

/// Reads frames from a connected stream. Small frames come through a
/// staging buffer (many per system call); larger payloads are read straight
/// into place. Not thread-safe; one reader per stream.
class LocalFrameReader {
 public:
  enum class Status { kFrame, kEnd, kBadLength, kFailed, kAgain };

  /// buffer: the bytes one read takes for small frames; payloads of
  /// direct_from bytes or more (by default the buffer's size) are read
  /// straight into place.
  LocalFrameReader(int fd, uint32_t max_length, size_t buffer = 64 * 1024, size_t direct_from = 0)
      : fd_(fd),
        parser_(max_length),
        buf_size_(buffer),
        direct_from_(direct_from == 0 ? buffer : std::min(direct_from, buffer)),
        buf_(new char[buffer]) {}

  LocalFrameParser& parser() { return parser_; }

  /// What a taker moved off the stream: n bytes; more: it stopped only
  /// because the stream had no more bytes yet, and takes the rest of the
  /// payload once they come.
  struct Taken {
    size_t n = 0;
    bool more = false;
  };
  /// Offered each data frame whose payload would be read straight into
  /// place, before any of the payload is read: it may move up to len bytes
  /// of it straight off the stream (fd), without waiting. Asked for more
  /// once the stream has bytes again, and so on until it declines; the
  /// frame then comes with what it moved counted in taken and the rest as
  /// payload.
  using Taker = std::function<Taken(uint32_t id, int fd, size_t len)>;
  void SetTaker(Taker taker) { taker_ = std::move(taker); }

  /// True when the next frame is wholly read already, so that Next gives it
  /// without waiting for the stream.
  bool FrameBuffered() const {
    if (!parser_.at_boundary() || len_ - off_ < kLocalHeaderSize) return false;
    auto b = [this](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(buf_[off_ + i])); };
    uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    return len >= kLocalMinLength && len - kLocalMinLength + kLocalHeaderSize <= len_ - off_;
  }

  /// Limits how long Next may wait for bytes in total, over all its reads,
  /// from now on (nullopt: without limit). Once the time has passed, Next
  /// fails with ETIMEDOUT.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  /// The descriptor never waits (O_NONBLOCK): a read that finds no bytes
  /// waits for them with poll, rather than meaning the read timeout passed.
  void SetPolled() { polled_ = true; }

  /// The next frame, into *out; the payload *out held before is spent, and
  /// its buffer may hold the new one. kEnd: the stream ended (a frame cut
  /// short included); kBadLength: see parser().bad_length(); kFailed: *err
  /// holds the errno, ETIMEDOUT when the read timeout passed. With wait
  /// false, a read that would wait for the stream gives kAgain instead, and
  /// the bytes of a frame begun stay with the reader for the next call.
  Status Next(LocalFrame* out, int* err, bool wait = true) {
    parser_.Reuse(std::move(out->payload));
    for (;;) {
      if (off_ < len_) {
        size_t used = 0;
        auto r = parser_.Feed(std::string_view(buf_.get() + off_, len_ - off_), &used);
        off_ += used;
        if (r == LocalFrameParser::Result::kFrame) {
          *out = parser_.Take();
          large_ = false;
          return Status::kFrame;
        }
        if (r == LocalFrameParser::Result::kBadLength) return Status::kBadLength;
        continue;
      }
      if (deadline_ && !WaitReadable(err)) return Status::kFailed;
      // A payload that is not small is read straight into place, to its
      // end, together with the header after it and no more (the next
      // payload may go straight into place too): a stream of such frames
      // has none of its payload bytes copied out of the buffer, at one
      // system call a frame. After such a frame, a header that did not come
      // with it is read on its own.
      auto space = parser_.PayloadSpace();
      if (taker_ && parser_.kind() == kLocalData && parser_.payload_unread() &&
          (space.size() >= direct_from_ || parser_.skipped() > 0)) {
        Taken t = taker_(parser_.id(), fd_, space.size());
        if (t.n > 0 && parser_.Skip(t.n) == LocalFrameParser::Result::kFrame) {
          *out = parser_.Take();
          large_ = true;
          in_large_ = false;
          return Status::kFrame;
        }
        if (t.more) {
          if (!wait) return Status::kAgain;
          if (!WaitReadable(err)) return Status::kFailed;
          continue;
        }
        if (parser_.skipped() > 0) {
          // The rest is read straight into place too, to its end, so
          // that the next payload finds nothing of it read yet.
          space = parser_.PayloadSpace();
          in_large_ = true;
        }
      }
      // The rest of a payload that is not small but began in the buffer is
      // read straight into place too, however little of it is left, so the
      // next header comes with it or on its own. Otherwise a sender that
      // keeps the stream ahead of the reader, each read filling the buffer
      // and ending a little short of a frame's end, would hold the reader on
      // the buffer for megabytes: every payload copied, none offered to the
      // taker.
      bool direct = !space.empty() &&
                    (space.size() >= direct_from_ || in_large_ || parser_.payload_size() >= direct_from_);
      in_large_ = direct;
      const size_t want = large_ && parser_.at_boundary() ? kLocalHeaderSize : buf_size_;
      const int flags = wait ? 0 : MSG_DONTWAIT;
      ssize_t n;
      if (direct) {
        iovec iov[2] = {{space.data(), space.size()}, {buf_.get(), kLocalHeaderSize}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        n = ::recvmsg(fd_, &msg, flags);
      } else {
        n = ::recv(fd_, buf_.get(), want, flags);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        if (!wait && again) return Status::kAgain;
        // A descriptor that never waits has no bytes yet; on one that
        // waits, the read timeout passed.
        if (again && polled_ && !deadline_) {
          if (!WaitReadable(err)) return Status::kFailed;
          continue;
        }
        *err = again ? ETIMEDOUT : errno;
        return Status::kFailed;
      }
      if (n == 0) return Status::kEnd;
      if (!direct) {
        off_ = 0;
        len_ = static_cast<size_t>(n);
        continue;
      }
      const size_t into = std::min(static_cast<size_t>(n), space.size());
      off_ = 0;
      len_ = static_cast<size_t>(n) - into;  // the header after it, or part of it
      if (parser_.Commit(into) == LocalFrameParser::Result::kFrame) {
        *out = parser_.Take();
        large_ = true;
        in_large_ = false;
        return Status::kFrame;
      }
    }
  }

 private:
  /// Waits for bytes until the deadline, if there is one; false with *err
  /// set when none came.
  bool WaitReadable(int* err) {
    switch (base::Waiter().Wait(fd_, POLLIN, deadline_)) {
      case base::Wake::kReady:
        return true;  // readable, hung up or failed: the read tells which
      case base::Wake::kFailed:
        *err = errno;
        return false;
      default:
        *err = ETIMEDOUT;
        return false;
    }
  }

  int fd_;
  LocalFrameParser parser_;
  const size_t buf_size_;
  const size_t direct_from_;
  std::unique_ptr<char[]> buf_;
  Taker taker_;
  size_t off_ = 0, len_ = 0;
  bool large_ = false;     // the last frame was read straight into place
  bool in_large_ = false;  // the current frame is read straight into place
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool polled_ = false;
};

}  // namespace quenlor::peer
