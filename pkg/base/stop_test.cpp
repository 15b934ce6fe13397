#include "pkg/base/stop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;

// A subscription that goes while its callback runs on the raising thread
// waits for the callback: what the callback refers to (a process on the
// stack of the unsubscribing task) may be gone right after.
TEST(StopSubscription, ResetWaitsForItsRunningCallback) {
  Stop stop;
  std::atomic<bool> entered{false}, release{false}, reset_done{false}, seen_reset_done{false};
  auto target = std::make_unique<int>(7);
  int* raw = target.get();
  auto sub = std::make_unique<Stop::Subscription>(stop.OnRaise([&] {
    entered = true;
    testsupport::WaitUntil([&] { return release.load(); }, 30s);
    seen_reset_done = reset_done.load();
    *raw += 1;  // still there: the reset has not returned
  }));
  std::thread raiser([&] { stop.Raise(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }, 30s));
  std::thread resetter([&] {
    sub->Reset();
    reset_done = true;
    target.reset();
  });
  // The reset must not come back while the callback is held.
  EXPECT_FALSE(testsupport::WaitUntil([&] { return reset_done.load(); }, 300ms));
  release = true;
  raiser.join();
  resetter.join();
  EXPECT_FALSE(seen_reset_done);
  EXPECT_TRUE(reset_done);
}

TEST(StopSubscription, ACallbackMayResetItsOwnSubscriptionAndResetBeforeRaisingSkipsIt) {
  Stop stop;
  Stop::Subscription self;
  int ran = 0, skipped = 0;
  self = stop.OnRaise([&] {
    ++ran;
    self.Reset();  // on the raising thread: no wait for itself
  });
  auto gone = stop.OnRaise([&] { ++skipped; });
  gone.Reset();
  stop.Raise();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(skipped, 0);
  // Raised already: a new callback runs at once, on this thread.
  auto late = stop.OnRaise([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

// A child's callbacks run from its parent's raise; resetting one from
// another thread still waits for it.
TEST(StopSubscription, AChildsCallbackIsWaitedForToo) {
  Stop parent;
  Stop child = parent.Child();
  std::atomic<bool> entered{false}, release{false}, reset_done{false};
  auto sub = std::make_unique<Stop::Subscription>(child.OnRaise([&] {
    entered = true;
    testsupport::WaitUntil([&] { return release.load(); }, 30s);
  }));
  std::thread raiser([&] { parent.Raise(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return entered.load(); }, 30s));
  std::thread resetter([&] {
    sub.reset();
    reset_done = true;
  });
  EXPECT_FALSE(testsupport::WaitUntil([&] { return reset_done.load(); }, 300ms));
  release = true;
  raiser.join();
  resetter.join();
  EXPECT_TRUE(child.Raised());
}

// Work that keeps making progress outlasts the limit many times over; once
// it stops, the limit ends it. The parent's stop and the object's end are
// no stall.
TEST(StallStop, RaisedOnlyAfterASpellWithoutProgress) {
  Stop parent;
  {
    StallStop s(parent, 500ms);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      // Not raised within a tenth of the limit, and then progress again.
      EXPECT_FALSE(s.stop().WaitFor(50ms));
      s.Progress();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_FALSE(s.Stalled());
    EXPECT_TRUE(s.stop().WaitFor(30s));
    EXPECT_TRUE(s.Stalled());
    EXPECT_FALSE(parent.Raised());
  }
  {
    StallStop s(parent, std::chrono::hours(1));
    parent.Raise();
    EXPECT_TRUE(s.stop().WaitFor(30s));
    EXPECT_FALSE(s.Stalled());
  }
  Stop other;
  StallStop s(other, std::chrono::hours(1));
  EXPECT_FALSE(s.stop().Raised());
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of limits costs no thread each: they share one timer. Each is
// raised at its own time, in order; one that goes first never fires, and a
// limit of zero is raised at once.
TEST(DeadlineStop, ManyLimitsShareOneTimerAndEachEndsOnTime) {
  Stop parent;
  { DeadlineStop warm(parent, 1ms); }  // the timer thread, if not there yet
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<DeadlineStop>> long_ones;
  for (int i = 0; i < 500; ++i) long_ones.push_back(std::make_unique<DeadlineStop>(parent, std::chrono::hours(1)));
  std::vector<std::unique_ptr<StallStop>> stalls;
  for (int i = 0; i < 500; ++i) stalls.push_back(std::make_unique<StallStop>(parent, std::chrono::hours(1)));
  EXPECT_LE(ThreadCount(), before);

  DeadlineStop later(parent, 300ms);
  DeadlineStop sooner(parent, 100ms);
  auto gone = std::make_unique<DeadlineStop>(parent, 50ms);
  Stop gone_child = gone->stop();
  gone.reset();  // ends it (raised by its end, not by the limit)
  EXPECT_TRUE(gone_child.Raised());
  EXPECT_TRUE(sooner.stop().WaitFor(30s));
  EXPECT_TRUE(sooner.Expired());
  EXPECT_TRUE(later.stop().WaitFor(30s));
  EXPECT_TRUE(later.Expired());
  for (const auto& d : long_ones) EXPECT_FALSE(d->stop().Raised());

  DeadlineStop now(parent, 0ms);
  EXPECT_TRUE(now.stop().Raised());
  EXPECT_TRUE(now.Expired());
  parent.Raise();
  for (const auto& d : long_ones) {
    EXPECT_TRUE(d->stop().Raised());
    EXPECT_FALSE(d->Expired());
  }
}

// Each case runs in a process of its own (the signals are caught for good).
TEST(CatchFirstStopSignalDeathTest, TheFirstSignalStopsAndALaterOneKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first raises the stop after the callback has had the signal's number.
  EXPECT_EXIT(
      {
        Stop stop;
        std::atomic<int> got{0};
        CatchFirstStopSignal(stop, [&](int sig) { got = sig; });
        ::kill(::getpid(), SIGTERM);
        if (!stop.WaitFor(std::chrono::seconds(30))) std::_Exit(2);
        std::_Exit(got == SIGTERM ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
  // A second one ends the process while the first one's callback hangs.
  EXPECT_EXIT(
      {
        Stop stop;
        Stop entered;
        CatchFirstStopSignal(stop, [&](int) {
          entered.Raise();
          Stop().WaitFor(std::chrono::seconds(60));
          std::_Exit(4);
        });
        ::kill(::getpid(), SIGHUP);
        if (!entered.WaitFor(std::chrono::seconds(30))) std::_Exit(2);
        ::kill(::getpid(), SIGINT);
        stop.WaitFor(std::chrono::seconds(60));
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // A callback that raises the signal again ends the process by it at once.
  EXPECT_EXIT(
      {
        Stop stop;
        CatchFirstStopSignal(stop, [](int sig) { ::raise(sig); });
        ::kill(::getpid(), SIGTERM);
        stop.WaitFor(std::chrono::seconds(60));
        std::_Exit(5);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A ticker comes back on the shared timer, not a thread of its own, until
// it answers false or goes; the other ticker is the clock that shows the
// first two were not called again.
TEST(Ticker, ComesBackOnTheSharedTimerUntilItAnswersNoOrGoes) {
  { DeadlineStop warm(Stop(), 1ms); }  // the timer thread, if not there yet
  const size_t before = ThreadCount();
  std::atomic<int> answered{0}, dropped{0};
  Stop third, dropped_twice;
  Ticker answers(5ms, [&] {
    if (++answered < 3) return true;
    third.Raise();
    return false;
  });
  auto goes = std::make_unique<Ticker>(5ms, [&] {
    if (++dropped == 2) dropped_twice.Raise();
    return true;
  });
  EXPECT_LE(ThreadCount(), before);
  ASSERT_TRUE(third.WaitFor(30s));
  ASSERT_TRUE(dropped_twice.WaitFor(30s));
  goes.reset();
  const int dropped_at_end = dropped;
  std::atomic<int> clock{0};
  Stop later;
  Ticker watch(5ms, [&] {
    if (++clock < 10) return true;
    later.Raise();
    return false;
  });
  ASSERT_TRUE(later.WaitFor(30s));
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(dropped, dropped_at_end);
}

}  // namespace
}  // namespace quenlor::base
