// Test helper: the lines a child program prints on a pipe, one at a time,
// each within a deadline.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/waiter.h"

namespace quenlor::testsupport {

/// Reads lines from fd (not owned); what came after a line waits for the
/// next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line without its newline. Errors "no line within the
  /// deadline", "the program ended before it printed a line".
  base::Result<std::string> Next(std::chrono::milliseconds deadline) {
    const auto end = base::Waiter::Clock::now() + deadline;
    const base::Waiter waiter;
    size_t nl;
    while ((nl = buffered_.find('\n')) == std::string::npos) {
      const base::Wake wake = waiter.Wait(fd_, POLLIN, end);
      if (wake == base::Wake::kTimedOut) return base::Fail("no line within the deadline");
      if (wake != base::Wake::kReady) return base::Fail(base::ErrnoError(errno));
      char buf[256];
      const ssize_t got = read(fd_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return base::Fail("the program ended before it printed a line");
      buffered_.append(buf, static_cast<size_t>(got));
    }
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return line;
  }

 private:
  int fd_;
  std::string buffered_;
};

}  // namespace quenlor::testsupport
