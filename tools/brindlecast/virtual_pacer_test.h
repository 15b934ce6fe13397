// The tests' pacer: virtual time, where each sleep moves the clock and is
// kept for the checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {

class TestPacer : public Pacer {
 public:
  void Sleep(Millis d) override {
    sleeps.push_back(d.count());
    now += d;
  }
  std::chrono::steady_clock::time_point Now() override { return now; }

  std::vector<int64_t> sleeps;
  std::chrono::steady_clock::time_point now{};
};

}  // namespace quenlor::brindlecast
