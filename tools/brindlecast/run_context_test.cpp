#include "tools/brindlecast/run_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tempdir.h"
#include "tools/brindlecast/run_context_test.h"

namespace quenlor::brindlecast {
namespace {

TEST(RunContextTest, SaysEachLineWholeAndPacesOnItsOwnClock) {
  std::vector<std::string> lines;
  TestPacer pacer;
  RunContext ctx(TestRun(&lines, &pacer));
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&ctx, i] {
      for (int n = 0; n < 50; ++n) ctx.Say("task " + std::to_string(i));
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_TRUE(l.size() == 6 && l.starts_with("task ")) << l;
  const auto start = ctx.pacer().Now();
  ctx.pacer().Sleep(Millis(1500));
  EXPECT_EQ(ctx.pacer().Now() - start, Millis(1500));
  EXPECT_EQ(pacer.sleeps, (std::vector<int64_t>{1500}));
  // Another context keeps the real clock and its own developer folder.
  const RunContext other({.developer_dir = "/X.app/Contents/Developer"});
  EXPECT_EQ(other.DeveloperDir(), "/X.app/Contents/Developer");
  EXPECT_EQ(RunContext().DeveloperDir(), "");
  EXPECT_FALSE(other.StopsInOrder());
}

TEST(CleanupsTest, RunLastFirstOnceAndEmptied) {
  RunContext ctx;
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i) ctx.AddCleanup([&order, i] { order.push_back(i); });
  ctx.AddCleanup([&] { ctx.AddCleanup([&] { order.push_back(9); }); });  // added while running: runs in the same pass
  ctx.RunCleanups();
  EXPECT_EQ(order, (std::vector<int>{9, 3, 2, 1}));
  ctx.RunCleanups();
  EXPECT_EQ(order.size(), 4u);
}

TEST(CleanupsTest, TwoTasksTogetherRunEachOnceAndTheLaterWaits) {
  RunContext ctx;
  std::atomic<int> browser{0}, location{0};
  std::atomic<bool> release{false}, in_first{false};
  ctx.AddCleanup([&] { ++location; });
  ctx.AddCleanup([&] {
    ++browser;
    in_first = true;
    while (!release) std::this_thread::yield();
  });
  std::thread main_task([&] { ctx.RunCleanups(); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return in_first.load(); }));
  std::atomic<bool> second_done{false};
  std::thread signal_task([&] {
    ctx.RunCleanups();
    second_done = true;
  });
  // The second caller may not come back while the first still works.
  EXPECT_FALSE(testsupport::WaitUntil([&] { return second_done.load(); }, std::chrono::milliseconds(200)));
  release = true;
  main_task.join();
  signal_task.join();
  EXPECT_EQ(browser.load(), 1);
  EXPECT_EQ(location.load(), 1);
}

// Calls its function when the last copy of the clean-up holding it goes.
struct OnRelease {
  std::function<void()> f;
  ~OnRelease() { f(); }
};

TEST(CleanupsDeathTest, WhatAnOperationHoldsGoesWithoutTheListLocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A clean-up whose capture adds another one when it is destroyed; run in
  // a task of its own, so that a list locked for ever shows as a late end.
  EXPECT_EXIT(
      {
        RunContext ctx;
        auto guard = std::make_shared<OnRelease>(
            OnRelease{[&ctx] { ctx.AddCleanup([] { std::fputs("late one\n", stderr); }); }});
        ctx.AddCleanup([guard = std::move(guard)] { std::fputs("first\n", stderr); });
        std::atomic<bool> done{false};
        std::thread task([&] {
          ctx.RunCleanups();
          done = true;
        });
        if (!testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30))) std::_Exit(7);
        task.join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "first\nlate one\n");
}

TEST(CleanupsDeathTest, FatalPrintsRunsTheCleanupsAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunContext ctx;
        ctx.AddCleanup([] { std::fputs("browser closed\n", stderr); });
        ctx.Fatalf("boot: %s", "no device");
      },
      ::testing::ExitedWithCode(1), "brindlecast: boot: no device\nbrowser closed\n");
  // A clean-up that fails fatally: the rest of the list still runs.
  EXPECT_EXIT(
      {
        RunContext ctx;
        ctx.AddCleanup([] { std::fputs("location stopped\n", stderr); });
        ctx.AddCleanup([&ctx] { ctx.Fatal("inner"); });
        ctx.RunCleanups();
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1), "brindlecast: inner\nlocation stopped\n");
}

}  // namespace
}  // namespace quenlor::brindlecast
