// The program's clock: every pause and deadline of the runner and the
// screen checks goes through the run's pacer, so that tests run the waits
// on a virtual clock.
#pragma once

#include <chrono>

#include "tools/brindlecast/driver.h"

namespace quenlor::brindlecast {

/// The sleeps and the notion of now; this class is the real clock.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual void Sleep(Millis d);
  virtual std::chrono::steady_clock::time_point Now();
};

/// The pauses of base::RetryWithPause, taken on the pacer: they never end
/// the tries early.
inline auto PauseOn(Pacer& pacer) {
  return [&pacer](Millis d) {
    pacer.Sleep(d);
    return false;
  };
}

/// For base::RetryWithPause where the tries follow each other at once.
inline bool NoPause(Millis) { return false; }

}  // namespace quenlor::brindlecast
