// Durations rounded to a unit for messages and log records. Internal to
// the package.
#pragma once

#include <chrono>

namespace quenlor::signal::detail {

/// d rounded to a whole number of units, halves away from zero.
template <typename D>
std::chrono::nanoseconds RoundTo(std::chrono::nanoseconds d, D unit) {
  auto u = std::chrono::duration_cast<std::chrono::nanoseconds>(unit).count();
  auto n = d.count();
  auto q = (n >= 0 ? n + u / 2 : n - u / 2) / u;
  return std::chrono::nanoseconds(q * u);
}

}  // namespace quenlor::signal::detail
