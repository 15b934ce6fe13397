#include "pkg/base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>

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

TEST(ThreadSet, JoinAllWaitsForThreadsStartedWhileItWaits) {
  ThreadSet set;
  std::atomic<int> ran{0};
  // Each thread starts the next; the last is started long after JoinAll began.
  std::function<void(int)> chain = [&](int left) {
    ran++;
    if (left > 0) set.Go([&, left] { chain(left - 1); });
  };
  set.Go([&] { chain(20); });
  set.JoinAll();
  EXPECT_EQ(ran, 21);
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
