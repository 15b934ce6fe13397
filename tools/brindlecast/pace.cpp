// The real clock.
#include "tools/brindlecast/pace.h"

#include <thread>

namespace quenlor::brindlecast {

void Pacer::Sleep(Millis d) {
  if (d > Millis::zero()) std::this_thread::sleep_for(d);
}

std::chrono::steady_clock::time_point Pacer::Now() { return std::chrono::steady_clock::now(); }

}  // namespace quenlor::brindlecast
