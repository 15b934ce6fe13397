// The automations' clock: the time now and the interruptible wait that every
// watcher pauses with, both replaceable so that tests can drive time.
#pragma once

#include <chrono>
#include <functional>

#include "pkg/base/stop.h"

namespace quenlor::automations {

using Time = std::chrono::system_clock::time_point;

/// Milliseconds since the Unix epoch, and back.
inline int64_t UnixMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromUnixMs(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }
inline int64_t UnixSec(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Clock {
  /// The time now; the system clock when empty.
  std::function<Time()> now;
  /// Waits d or until stop is raised; true when the whole time passed. A
  /// wait of zero or less ends at once. stop.WaitFor when empty.
  std::function<bool(const base::Stop& stop, std::chrono::nanoseconds d)> sleep;

  Time Now() const { return now ? now() : std::chrono::system_clock::now(); }
  bool Sleep(const base::Stop& stop, std::chrono::nanoseconds d) const {
    if (sleep) return sleep(stop, d);
    if (d <= std::chrono::nanoseconds::zero()) return !stop.Raised();
    return !stop.WaitFor(d);
  }
};

}  // namespace quenlor::automations
