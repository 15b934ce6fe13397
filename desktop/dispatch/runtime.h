// The asynchronous runtime: a fixed pool of named worker threads that run
// posted tasks in the order they were posted, and delayed tasks once their
// time has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/stop.h"

namespace quenlor::desktop::dispatch {

class Runtime {
 public:
  struct Options {
    /// Worker threads; at least one.
    int workers = 8;
    /// Thread names are "<name>-<n>", cut to the 15 bytes Linux keeps.
    std::string name = "runtime";
    /// Called on the worker, inside the catch, when a task ends in an
    /// exception, with where it was caught; the worker then goes on with the
    /// next task. Nothing by default.
    std::function<void(const std::source_location&)> on_task_exception = nullptr;
  };

  explicit Runtime(Options opt);
  /// Shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs fn on a worker. Thread-safe; after Shutdown has begun, fn is dropped.
  void Post(std::function<void()> fn);
  /// Runs fn on a worker once delay has passed (tasks due at the same moment
  /// run in the order they were posted). Dropped unrun when the runtime
  /// shuts down first.
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  /// Raised when the runtime shuts down; long tasks watch it to end early.
  const base::Stop& stop() const { return stop_; }
  /// Cancels the delayed tasks that are not due yet, runs the posted ones
  /// that wait, and joins the workers. Idempotent; must not be called from a
  /// task of this runtime.
  void Shutdown();

  /// post and post_after in the form other modules' Deps take them.
  std::function<void(std::function<void()>)> Poster();
  std::function<void(int64_t ms, std::function<void()>)> DelayedPoster();

 private:
  void Work();

  std::function<void(const std::source_location&)> on_task_exception_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
  bool stopping_ = false;
  base::Stop stop_;
  std::vector<std::thread> workers_;
};

}  // namespace quenlor::desktop::dispatch
