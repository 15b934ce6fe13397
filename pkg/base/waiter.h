// Waiting on descriptors, the stop signal and a deadline at once: the one
// poll loop that every blocking socket, pipe and pidfd wait goes through.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/base/stop.h"

namespace quenlor::base {

/// What a wait ended with.
enum class Wake {
  kReady,     ///< a descriptor has events (see its revents)
  kStopped,   ///< the stop was raised
  kTimedOut,  ///< the deadline passed
  kFailed,    ///< poll failed; errno tells
};

/// Waits on a set of descriptors until one has events, the stop is raised or
/// a deadline passes. The waiter's stop descriptor (an eventfd that the
/// stop's raise makes readable for good) lives exactly as long as the
/// object: the subscription on the stop is reset before it closes, so a
/// raise on another thread never writes a closed or reused descriptor.
/// Wait may be called from several threads at once. A waiter made without
/// a stop only waits on descriptors and the deadline.
class Waiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;

  Waiter() = default;
  explicit Waiter(const Stop& stop);
  ~Waiter() { sub_.Reset(); }
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&& o) noexcept;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  /// Polls fds (their revents set on return) until one has events, the stop
  /// is raised (which wins over ready descriptors) or the deadline passes
  /// (none: no limit). EINTR is retried. Entries with a negative fd are
  /// skipped, as poll does.
  Wake Wait(std::span<pollfd> fds, Deadline deadline = std::nullopt) const;
  /// Wait on one descriptor.
  Wake Wait(int fd, short events, Deadline deadline = std::nullopt) const;
  /// Waits for the stop or the deadline only; true when stopped.
  bool Sleep(Deadline deadline) const;

  /// True once the stop was raised (false without a stop).
  bool Stopped() const { return stop_ && stop_->Raised(); }
  /// The descriptor that turns readable once the stop is raised, for a poll
  /// the caller runs itself; -1 without a stop. Owned by the waiter.
  int stop_fd() const { return fd_.get(); }

 private:
  std::optional<Stop> stop_;
  Fd fd_;
  Stop::Subscription sub_;  // reset before fd_ closes
};

/// Sends all of data on a socket (MSG_NOSIGNAL), waiting with w whenever it
/// is full; the counterpart of WriteFull for non-blocking sockets. kReady
/// once everything went; kStopped or kTimedOut from the wait; kFailed on a
/// send or poll failure, errno telling.
Wake SendAll(int fd, std::string_view data, const Waiter& w, Waiter::Deadline deadline = std::nullopt);

}  // namespace quenlor::base
