// The stop signal: one cancellation that every command and task watches.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quenlor::base {

/// A copyable handle on a shared stop state. Raising it is permanent and
/// wakes every waiter and runs every callback once. Thread-safe.
class Stop {
 public:
  Stop();

  /// Raises the signal; later calls do nothing.
  void Raise() const;
  bool Raised() const;

  /// Waits until raised or the time has passed; true when raised.
  bool WaitFor(std::chrono::nanoseconds d) const;
  /// Waits until raised.
  void Wait() const;

  /// A stop that is raised when this one is (and may also be raised alone).
  Stop Child() const;

  /// Runs fn once when the signal is raised (at once, on this thread, when it
  /// already is). The callback runs on the raising thread and must be short.
  /// Destroying (or resetting) the returned handle unsubscribes; when the
  /// callback is running on another thread just then, it waits for it to
  /// return, so that what the callback refers to may go right after.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void Reset();

   private:
    friend class Stop;
    std::weak_ptr<struct StopState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription OnRaise(std::function<void()> fn) const;

 private:
  std::shared_ptr<struct StopState> state_;
};

/// A child of a stop that is also raised once a time limit has passed (a
/// limit of zero or less raises it at once). The timer ends with the object,
/// which raises the child as it goes. Every deadline and stall limit of the
/// process shares one timer thread: a limit costs no thread of its own, and
/// the child's callbacks run on that thread when the limit raises it, so
/// they must be short (as every stop callback must).
class DeadlineStop {
 public:
  DeadlineStop(const Stop& parent, std::chrono::nanoseconds limit);
  ~DeadlineStop();
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  const Stop& stop() const { return child_; }
  /// True once the limit, not the parent or the end of the object, raised it.
  bool Expired() const { return expired_; }

 private:
  Stop child_;
  std::atomic<bool> expired_{false};
  uint64_t timer_ = 0;
};

/// A child of a stop that is also raised once `limit` has passed without a
/// call of Progress (from its making on): work that goes on making progress
/// runs as long as it takes, work that stalls is ended. The timer ends with
/// the object, which raises the child as it goes. Progress is thread-safe.
class StallStop {
 public:
  StallStop(const Stop& parent, std::chrono::nanoseconds limit);
  ~StallStop();
  StallStop(const StallStop&) = delete;
  StallStop& operator=(const StallStop&) = delete;

  const Stop& stop() const { return child_; }
  /// Starts the limit afresh.
  void Progress();
  /// True once the limit passed without progress, not the parent or the
  /// end of the object, raised it.
  bool Stalled() const { return stalled_; }

 private:
  Stop child_;
  std::atomic<int64_t> last_;  // steady clock, nanoseconds since its epoch
  int64_t span_;
  std::atomic<bool> stalled_{false};
  uint64_t timer_ = 0;
};

/// A short action that comes back on the process's one timer thread (the
/// deadlines' and stall limits'): first `every` after the object is made,
/// then `every` after each call returns, until a call answers false or the
/// object goes. The end of the object waits for a call that is running then
/// (unless it is that call's own thread), so what the action uses may go
/// right after. It costs no thread of its own.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds every, std::function<bool()> tick);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  uint64_t timer_ = 0;
};

/// Raises stop at the first SIGINT, SIGTERM or SIGHUP the process receives,
/// and calls on_signal (may be empty) with each signal's conventional name
/// ("interrupt", "terminated", "hangup") from a watcher thread. A hang-up
/// (the terminal went away, or a service manager's reload) ends the work in
/// order like the other two. The signals stay caught until the process
/// ends, so a second one does not kill it. Call once, before any other
/// thread starts.
void CatchStopSignals(const Stop& stop, std::function<void(const char* name)> on_signal);

/// As CatchStopSignals, for a program whose orderly end may hang: only the
/// first SIGINT, SIGTERM or SIGHUP is caught. The watcher thread puts the
/// three back to their default action before it calls on_signal (may be
/// empty) with the signal's number and then raises stop, so that any later
/// one ends the process the default way (killed by it), even while
/// on_signal or the work that the stop ends still runs; on_signal may
/// re-raise the signal (raise) to end the process that way at once. Call
/// once, before any other thread starts, and never together with
/// CatchStopSignals.
void CatchFirstStopSignal(const Stop& stop, std::function<void(int sig)> on_signal);

}  // namespace quenlor::base
