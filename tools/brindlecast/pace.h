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

}  // namespace quenlor::brindlecast
