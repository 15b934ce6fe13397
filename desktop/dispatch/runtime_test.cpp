#include "desktop/dispatch/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

namespace quenlor::desktop::dispatch {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Records task names in the order they ran and lets the test wait for a count.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

TEST(RuntimeTest, RunsPostedTasksInOrderAndDelayedOnesWhenDue) {
  Runtime rt({.workers = 1, .name = "rt-order"});
  Journal j;
  // Hold the one worker until everything is queued, so the order is the queue's.
  std::mutex gate;
  gate.lock();
  rt.Post([&] {
    std::lock_guard lk(gate);
    j.Add("first");
  });
  auto posted = Clock::now();
  rt.PostAfter(milliseconds(300), [&] { j.Add("late"); });
  rt.PostAfter(milliseconds(100), [&] { j.Add("soon"); });
  rt.PostAfter(milliseconds(100), [&] { j.Add("soon2"); });
  rt.Post([&] { j.Add("second"); });
  gate.unlock();
  auto order = j.WaitFor(5);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "soon", "soon2", "late"}));
  EXPECT_GE(Clock::now() - posted, milliseconds(300));
}

TEST(RuntimeTest, ATaskThatThrowsIsReportedAndTheWorkerGoesOn) {
  Journal j;
  Runtime rt({.workers = 1,
              .name = "rt-throw",
              .on_task_exception = [&](const std::source_location& at) {
                try {
                  throw;
                } catch (const std::exception& e) {
                  const std::string file = std::filesystem::path(at.file_name()).filename().string();
                  j.Add(std::string("caught ") + e.what() + " in " + file);
                }
              }});
  rt.Post([] { throw std::runtime_error("boom"); });
  rt.Post([] { throw 42; });  // not a std::exception: the hook still runs, and rethrows it to itself
  rt.Post([&] { j.Add("next"); });
  EXPECT_EQ(j.WaitFor(2), (std::vector<std::string>{"caught boom in runtime.cpp", "next"}));
}

TEST(RuntimeTest, ShutdownCancelsDelayedWorkRunsQueuedWorkAndJoins) {
  Journal j;
  std::atomic<bool> delayed_ran{false};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    Runtime rt({.workers = 3, .name = "rt-stop"});
    rt.PostAfter(std::chrono::hours(1), [&, held] { delayed_ran = true; });
    held.reset();
    for (int i = 0; i < 20; ++i) rt.Post([&] { j.Add("q"); });
    // A long task sees the stop signal and ends with the shutdown.
    rt.Post([&] {
      rt.stop().Wait();
      j.Add("stopped");
    });
    auto start = Clock::now();
    rt.Shutdown();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    rt.Post([&] { j.Add("after"); });
    rt.PostAfter(milliseconds(1), [&] { j.Add("after"); });
  }
  auto seen = j.WaitFor(21);
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "after"), 0);
  EXPECT_FALSE(delayed_ran);
  // The cancelled task's captures were released.
  EXPECT_TRUE(watch.expired());
}

TEST(RuntimeTest, WorkersRunTasksAtTheSameTime) {
  Runtime rt({.workers = 4, .name = "rt-par"});
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool all_met = true;
  for (int i = 0; i < 4; ++i) {
    rt.Post([&] {
      std::unique_lock lk(mu);
      ++inside;
      cv.notify_all();
      // Each task waits until all four are inside: only possible on four threads.
      if (!cv.wait_for(lk, std::chrono::seconds(30), [&] { return inside == 4; })) all_met = false;
    });
  }
  rt.Shutdown();
  EXPECT_TRUE(all_met);
  EXPECT_EQ(inside, 4);
}

}  // namespace
}  // namespace quenlor::desktop::dispatch

namespace quenlor::desktop::dispatch {
namespace {

// Several workers waiting for the same first delayed task: the one that
// takes it frees its entry while the others still wait for its time.
TEST(RuntimeTest, WorkersWaitingOnADelayedTaskSurviveAnotherTakingIt) {
  Runtime rt({.workers = 4, .name = "rt-delay"});
  Journal journal;
  constexpr int kChains = 4, kSteps = 40;
  std::function<void(int, int)> step = [&](int chain, int n) {
    if (n == kSteps) return journal.Add("done");
    rt.PostAfter(milliseconds(1), [&step, chain, n] { step(chain, n + 1); });
  };
  for (int c = 0; c < kChains; c++) step(c, 0);
  EXPECT_EQ(journal.WaitFor(kChains).size(), static_cast<size_t>(kChains));
  rt.Shutdown();
}

}  // namespace
}  // namespace quenlor::desktop::dispatch
