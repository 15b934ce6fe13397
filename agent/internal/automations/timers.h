// One-shot timers whose callbacks each run on a task of their own, so that
// a slow callback delays no other timer. Close cancels what is pending and
// waits for the callbacks that are running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/base/threads.h"

namespace quenlor::automations {

class Timers {
 public:
  using Handle = uint64_t;
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  /// Runs fn after d (at once for d of zero or less) unless cancelled first;
  /// 0 once closed.
  Handle After(std::chrono::nanoseconds d, std::function<void()> fn);
  /// Drops a pending timer; false when it already fired, or never was.
  bool Cancel(Handle h);
  /// Cancels everything pending and waits for running callbacks (but for
  /// the caller's own, when a callback closes); later timers are refused.
  void Close();

 private:
  void loop();
  struct Pending {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Handle, Pending> pending_;
  Handle next_ = 0;
  bool closed_ = false;
  base::ThreadSet running_;  // the callbacks' tasks; Close joins them
  std::thread thread_;
};

}  // namespace quenlor::automations
