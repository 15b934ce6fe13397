#include "pkg/base/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;
using Growth = RetryPolicy::Growth;

TEST(Retry, PausesGrowByThePolicy) {
  struct Case {
    const char *name;
    RetryPolicy policy;
    std::vector<std::chrono::milliseconds> want; // before the 2nd, 3rd, ... try
  } cases[] = {
      {"fixed", {.attempts = 4, .pause = 250ms}, {250ms, 250ms, 250ms}},
      {"linear",
       {.attempts = 4, .pause = 100ms, .growth = Growth::kLinear},
       {100ms, 200ms, 300ms}},
      {"doubling",
       {.attempts = 5, .pause = 100ms, .growth = Growth::kDoubling},
       {100ms, 200ms, 400ms, 800ms}},
      {"doubling up to a cap",
       {.attempts = 5,
        .pause = 100ms,
        .growth = Growth::kDoubling,
        .max_pause = 300ms},
       {100ms, 200ms, 300ms, 300ms}},
      {"no pause", {.attempts = 3}, {0ms, 0ms}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::milliseconds> got;
    for (int next = 2; next <= c.policy.attempts; ++next)
      got.push_back(c.policy.PauseBefore(next));
    EXPECT_EQ(got, c.want);
  }
  // A pause that would overflow stays at the largest.
  const RetryPolicy huge{.attempts = 100,
                         .pause = std::chrono::milliseconds::max() / 2,
                         .growth = Growth::kDoubling};
  EXPECT_EQ(huge.PauseBefore(100), std::chrono::milliseconds::max());
}

TEST(Retry, TriesUntilAnOutcomeStandsOrTriesRunOut) {
  struct Case {
    const char *name;
    int attempts;
    int succeedsOn; // the try that succeeds; 0: none
    int wantTries;
    bool wantOk;
  } cases[] = {
      {"at once", 5, 1, 1, true},
      {"on the third", 5, 3, 3, true},
      {"never", 4, 0, 4, false},
      {"one try only", 1, 0, 1, false},
      {"zero tries still makes one", 0, 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    Status st =
        Retry(RetryPolicy{.attempts = c.attempts}, Stop(), [&]() -> Status {
          ++tries;
          if (tries == c.succeedsOn)
            return Ok();
          return Fail(Format("try %d failed", tries));
        });
    EXPECT_EQ(tries, c.wantTries);
    EXPECT_EQ(st.has_value(), c.wantOk);
    if (!c.wantOk) {
      EXPECT_EQ(st.error().message(), Format("try %d failed", c.wantTries));
    }
  }
}

TEST(Retry, OnlyOutcomesWorthAnotherTryAreTriedAgain) {
  int tries = 0;
  // A refusal that no wait cures ends the tries at once.
  auto err = Retry(
      RetryPolicy{.attempts = 10}, Stop(),
      [&] {
        ++tries;
        return tries < 3 ? EBUSY : ENOENT;
      },
      [](int e) { return e == EBUSY; });
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(tries, 3);
}

TEST(Retry, AStopEndsThePause) {
  Stop stop;
  int tries = 0;
  // The pause is an hour: only the stop can end it within the test.
  std::optional<int> got = Retry(RetryPolicy{.attempts = 3, .pause = 1h}, stop,
                                 [&]() -> std::optional<int> {
                                   ++tries;
                                   stop.Raise();
                                   return std::nullopt;
                                 });
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(tries, 1);
  // Raised before the first try, the one try is still made, with no pause.
  tries = 0;
  (void)Retry(RetryPolicy{.attempts = 3}, stop, [&] { return ++tries > 5; });
  EXPECT_EQ(tries, 1);
}

TEST(Retry, GivenPausesAreTakenInTheirPlace) {
  struct Case {
    const char *name;
    int endAt; // the pause that ends the tries; 0: none
    int wantTries;
    std::vector<std::chrono::milliseconds> wantPauses;
  } cases[] = {
      {"every pause taken", 0, 4, {100ms, 200ms, 300ms}},
      {"the second pause ends the tries", 2, 2, {100ms, 200ms}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    std::vector<std::chrono::milliseconds> pauses;
    const bool ok = RetryWithPause(
        RetryPolicy{.attempts = 4, .pause = 100ms, .growth = Growth::kLinear},
        [&](std::chrono::milliseconds p) {
          pauses.push_back(p);
          return static_cast<int>(pauses.size()) == c.endAt;
        },
        [&] { return ++tries > 10; }, [](bool done) { return !done; });
    EXPECT_FALSE(ok);
    EXPECT_EQ(tries, c.wantTries);
    EXPECT_EQ(pauses, c.wantPauses);
  }
}

} // namespace
} // namespace quenlor::base
