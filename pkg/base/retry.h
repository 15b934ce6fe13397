// Trying an operation again after a pause: one helper for every "try, wait
// a moment, try again" rule, so that each caller states its rule (how many
// tries, which pauses, which outcomes are worth another try) and none
// writes the loop.
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include "pkg/base/stop.h"

namespace quenlor::base {

/// How often and how far apart an operation is tried.
struct RetryPolicy {
  /// How the pauses between tries grow.
  enum class Growth {
    kFixed,    ///< every pause is `pause`
    kLinear,   ///< the n-th pause is n times `pause`
    kDoubling, ///< each pause is twice the one before
  };
  int attempts = 1;                   ///< tries in all; one is always made
  std::chrono::milliseconds pause{0}; ///< the first pause; zero: none
  Growth growth = Growth::kFixed;
  std::chrono::milliseconds max_pause{0}; ///< no pause is longer; zero: no cap

  /// The pause before try number `next` (2 for the second).
  std::chrono::milliseconds PauseBefore(int next) const;
};

/// Retry with the pauses taken by pause(length), which returns true to end
/// the tries there: for callers whose pauses are given to them (a clock of
/// their own, a test's) rather than waits on a stop. pause is called for
/// every pause, a zero one too. Returns the last outcome.
template <class Pause, class Op, class Again>
auto RetryWithPause(const RetryPolicy &policy, Pause &&pause, Op &&op,
                    Again &&again) -> std::invoke_result_t<Op &> {
  auto result = op();
  for (int next = 2; next <= policy.attempts && again(std::as_const(result));
       ++next) {
    if (pause(policy.PauseBefore(next)))
      break;
    result = op();
  }
  return result;
}

/// Runs op and runs it again, after the policy's pause, while again(result)
/// says the outcome is worth another try and tries are left. A raise of
/// stop during a pause ends the tries. Returns the last outcome.
template <class Op, class Again>
auto Retry(const RetryPolicy &policy, const Stop &stop, Op &&op, Again &&again)
    -> std::invoke_result_t<Op &> {
  return RetryWithPause(
      policy,
      [&stop](std::chrono::milliseconds pause) {
        return pause > std::chrono::milliseconds::zero() ? stop.WaitFor(pause)
                                                         : stop.Raised();
      },
      std::forward<Op>(op), std::forward<Again>(again));
}

/// Retry for an outcome that converts to bool (Result, Status, bool,
/// optional): tried again while it is false.
template <class Op>
auto Retry(const RetryPolicy &policy, const Stop &stop, Op &&op)
    -> std::invoke_result_t<Op &> {
  return Retry(policy, stop, std::forward<Op>(op),
               [](const auto &r) { return !static_cast<bool>(r); });
}

} // namespace quenlor::base
