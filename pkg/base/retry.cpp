#include "pkg/base/retry.h"

#include <algorithm>

namespace quenlor::base {

std::chrono::milliseconds RetryPolicy::PauseBefore(int next) const {
  const int n = std::max(1, next - 1); // the n-th pause
  std::chrono::milliseconds p = pause;
  const auto cap = max_pause > std::chrono::milliseconds::zero()
                       ? max_pause
                       : std::chrono::milliseconds::max();
  switch (growth) {
  case Growth::kFixed:
    break;
  case Growth::kLinear:
    p = p.count() > cap.count() / n ? cap : p * n;
    break;
  case Growth::kDoubling:
    for (int i = 1; i < n && p < cap; ++i)
      p = p > cap / 2 ? cap : p * 2;
    break;
  }
  return std::min(p, cap);
}

} // namespace quenlor::base
