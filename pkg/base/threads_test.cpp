#include "pkg/base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

namespace quenlor::base {
namespace {

TEST(ThreadSet, JoinAllWaitsForEveryThreadAndGoesOnAcceptingWork) {
  ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    set.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ran++;
    });
  }
  set.JoinAll();
  EXPECT_EQ(ran, 50);
  set.Go([&] { ran++; });
  set.JoinAll();
  EXPECT_EQ(ran, 51);
}

TEST(ThreadSet, TheSetJoinsItsThreadsWhenItGoes) {
  std::atomic<bool> done{false};
  {
    ThreadSet set;
    set.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace quenlor::base
