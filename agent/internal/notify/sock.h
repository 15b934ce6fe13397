// Unix stream sockets for the pipe: addresses, connecting, and a connection
// that reads lines and writes under one deadline. Internal to the package.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/stop.h"
#include "pkg/base/waiter.h"

namespace quenlor::notify::sock {

using Clock = std::chrono::steady_clock;

using Fd = base::Fd;

/// The address of a socket path; an error when the path is empty or longer
/// than a Unix socket address holds.
base::Result<sockaddr_un> Address(const std::string& path);

/// Connects to the socket at addr through base::DialUnix. A full listen
/// queue is waited out until the deadline (ETIMEDOUT) or the waiter's stop
/// (ECANCELED); every other failure is given at once as its errno (ENOENT:
/// nothing there, ECONNREFUSED: nobody listening). waiter is optional.
std::expected<Fd, int> Dial(const sockaddr_un& addr, std::optional<Clock::time_point> deadline,
                            const base::Waiter* waiter = nullptr);

/// One connected, non-blocking stream socket with a deadline for reads and
/// writes alike; the waiter's stop (optional; it must outlive the
/// connection) ends a wait like a passed deadline.
class Conn {
 public:
  explicit Conn(Fd fd, const base::Waiter* waiter = nullptr) : fd_(std::move(fd)), waiter_(waiter) {}

  void SetDeadline(Clock::time_point t) { deadline_ = t; }
  int fd() const { return fd_.get(); }

  enum class Read { kLine, kEnd, kTooLong, kFailed };
  /// The next line without its line feed (and a carriage return before it).
  /// A line together with its line end must fit in max bytes; a last line
  /// without a line end is still given. kFailed leaves the errno in *err
  /// (ETIMEDOUT for the deadline, ECANCELED for the stop). The buffer grows
  /// only with what arrives and is given back once every byte that arrived
  /// has been handed out, so an idle connection holds next to nothing.
  Read ReadLine(std::string& line, size_t max, int* err);

  /// Bytes of memory the read buffer holds now.
  size_t BufferCapacity() const { return buf_.capacity(); }

  /// Writes all of data; 0, or the errno of the failure.
  int WriteAll(std::string_view data);

 private:
  /// Waits for the events; 0 when ready, else ETIMEDOUT/ECANCELED/errno.
  int Wait(short events);

  Fd fd_;
  const base::Waiter* waiter_ = nullptr;
  Clock::time_point deadline_ = Clock::time_point::max();
  /// Hands out buf_[start_, end) and forgets the bytes up to next.
  void TakeLine(std::string& line, size_t end, size_t next);
  /// Drops the bytes handed out, and memory the rest does not need.
  void Compact();

  std::string buf_;
  size_t start_ = 0;    // bytes of buf_ already handed out
  size_t scanned_ = 0;  // bytes of buf_ already known to hold no line feed (from 0)
  bool eof_ = false;
};

}  // namespace quenlor::notify::sock
