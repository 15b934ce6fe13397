// The tasks the adapter runs its users' callbacks on: a pool of threads
// that grows while every thread is busy and shrinks when they idle, and
// serial executors over it that run their tasks one at a time, in order.
// Internal to the adapter.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenlor::rtc {

/// Runs submitted tasks on its threads. A task that finds no idle thread
/// starts a new one (up to max_threads), so a handler that blocks holds back
/// no other task; a thread that finds nothing to do for `linger` ends. So
/// the thread count follows the number of callbacks running at once, not the
/// number of channels.
///
/// Safe to use from any thread. Destroying the pool lets its threads finish
/// the tasks already queued; they end on their own.
class Pool {
 public:
  Pool(size_t max_threads, std::chrono::milliseconds linger);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Submit(std::function<void()> task);

  /// Threads now running (busy or idle); for tests.
  size_t Threads() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

/// Runs its tasks on a pool one at a time and in the order posted. Holds no
/// thread while it has nothing to do. The queue lives on after the executor
/// is destroyed until its posted tasks have run.
class Serial {
 public:
  explicit Serial(Pool& pool);
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  void Post(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace quenlor::rtc
