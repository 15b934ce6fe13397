// The shared workers: the bound on threads over every client, each
// client's share and bounded queue, and the turns that let a waiting
// client go before a flooding one's next task.
#include "agent/internal/ctl/ctl_shares.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quenlor::ctl {
namespace {

using namespace std::chrono_literals;

/// Tasks that block until released, and what ran in which order.
class Board {
 public:
  /// A task that records its name, then waits for Release.
  std::function<void()> Blocking(std::string name) {
    return [this, name] {
      std::unique_lock lock(mu_);
      started_.push_back(name);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --running_;
      changed_.notify_all();
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  /// Waits until n tasks have started; false after the deadline.
  bool Started(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return started_.size() >= n; });
  }
  bool Idle() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return running_ == 0; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  int running_ = 0;
  bool released_ = false;
};

// Their addresses are the clients.
char kA, kB, kC;

TEST(SharedTasksTest, OneClientsFloodTakesItsShareAndWaitsOrIsRefused) {
  auto pool = std::make_shared<SharedTasks>(ShareLimits{.workers = 4, .share = 2, .queued = 3, .idle = 100ms});
  Board board;
  // Two run, three wait; the sixth is refused and never runs.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool->Run(&kA, board.Blocking("a" + std::to_string(i)))) << i;
  bool ranRefused = false;
  EXPECT_FALSE(pool->Run(&kA, [&] { ranRefused = true; }));
  ASSERT_TRUE(board.Started(2));
  EXPECT_EQ(board.running(), 2);
  EXPECT_EQ(pool->Workers(), 2u);

  // Another client is served at once, on a worker of its own.
  Board other;
  EXPECT_TRUE(pool->Run(&kB, other.Blocking("b")));
  ASSERT_TRUE(other.Started(1));
  other.Release();
  ASSERT_TRUE(other.Idle());
  EXPECT_EQ(board.running(), 2);

  board.Release();
  ASSERT_TRUE(board.Started(5));
  ASSERT_TRUE(board.Idle());
  EXPECT_FALSE(ranRefused);
  // The queue has room again.
  Board again;
  again.Release();
  EXPECT_TRUE(pool->Run(&kA, again.Blocking("a5")));
  EXPECT_TRUE(again.Started(1));
  pool->Close();
}

TEST(SharedTasksTest, TheWorkersAreBoundedOverEveryClientAndTakeTurns) {
  // One worker: the order in which waiting tasks start is the turns'.
  auto pool = std::make_shared<SharedTasks>(ShareLimits{.workers = 1, .share = 1, .queued = 8, .idle = 100ms});
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> order;
  auto task = [&](std::string name) {
    return [&, name] {
      std::unique_lock lock(mu);
      order.push_back(name);
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    };
  };
  ASSERT_TRUE(pool->Run(&kA, task("a1")));
  for (const char* n : {"a2", "a3", "a4"}) ASSERT_TRUE(pool->Run(&kA, task(n)));
  ASSERT_TRUE(pool->Run(&kB, task("b1")));
  ASSERT_TRUE(pool->Run(&kC, task("c1")));
  ASSERT_TRUE(pool->Run(&kB, task("b2")));
  EXPECT_EQ(pool->Workers(), 1u);
  {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return order.size() == 7; })) << order.size();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4"}));
  pool->Close();
}

}  // namespace
}  // namespace quenlor::ctl
