// The tasks the adapter runs its users' callbacks on: a pool of threads
// that grows only while its tasks block, and serial executors over it that
// run their tasks one at a time, in order. Internal to the adapter.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quenlor::rtc {

struct PoolOptions {
  /// Threads started as soon as tasks are waiting.
  size_t core = 4;
  /// The most threads the pool runs; beyond it tasks wait their turn.
  size_t max = 256;
  /// A task that has waited this long while every thread is busy starts one
  /// more thread: the busy ones are taken as blocked (a slow handler), and
  /// must not hold back the other channels.
  std::chrono::milliseconds starved{20};
  /// A thread beyond the core that finds nothing to do for this long ends.
  std::chrono::milliseconds linger{10000};
};

/// Runs submitted tasks on its threads. So the thread count follows the
/// number of callbacks that block at once, not the number of channels.
///
/// Safe to use from any thread. Destroying the pool lets its threads finish
/// the tasks already queued; they end on their own.
class Pool {
 public:
  explicit Pool(PoolOptions opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Submit(std::function<void()> task);

  /// Threads now running tasks or waiting for them (for tests).
  size_t Threads() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

/// Runs its tasks on a pool one at a time and in the order posted. Holds no
/// thread while it has nothing to do. The pool must outlive the tasks.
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
