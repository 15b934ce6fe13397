#include "agent/internal/peer/rtc/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlor::rtc {
namespace {

using namespace std::chrono_literals;

/// A one-shot gate that blocked tasks wait on.
class Gate {
 public:
  // Notifies under the lock, so that a waiter that returns (and may end the
  // gate) finds Open done with it.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Executor, SerialRunsItsTasksOneAtATimeInOrderWhileOthersRunBeside) {
  Pool pool(PoolOptions{.core = 2, .max = 16, .starved = 5ms, .linger = 1s});
  constexpr int kSerials = 8, kTasks = 500;
  std::vector<std::unique_ptr<Serial>> serials;
  std::vector<std::vector<int>> seen(kSerials);
  std::vector<std::atomic<int>> running(kSerials);
  std::atomic<int> overlaps{0}, done{0};
  for (int s = 0; s < kSerials; ++s) serials.push_back(std::make_unique<Serial>(pool));
  // Posted from several threads at once, each serial from one of them.
  std::vector<std::thread> posters;
  for (int s = 0; s < kSerials; ++s) {
    posters.emplace_back([&, s] {
      for (int i = 0; i < kTasks; ++i) {
        serials[s]->Post([&, s, i] {
          if (running[s].fetch_add(1) != 0) overlaps++;
          seen[s].push_back(i);
          running[s].fetch_sub(1);
          done++;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done < kSerials * kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(done, kSerials * kTasks);
  EXPECT_EQ(overlaps, 0);
  for (int s = 0; s < kSerials; ++s) {
    ASSERT_EQ(seen[s].size(), size_t(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[s][i], i) << "serial " << s;
  }
}

TEST(Executor, BlockedTasksGetThreadsOfTheirOwnButShortOnesShareTheCore) {
  // Many short tasks at once stay on the core threads. A loaded machine may
  // hold a core thread back for a few milliseconds, which rightly counts as
  // starving, so this pool waits far longer before it grows.
  {
    Pool shortOnly(PoolOptions{.core = 2, .max = 64, .starved = 2s, .linger = 1s});
    std::atomic<int> done{0};
    for (int i = 0; i < 2000; ++i) shortOnly.Submit([&] { done++; });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (done < 2000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done, 2000);
    EXPECT_LE(shortOnly.Threads(), 4u) << "short tasks spread over many threads";
  }

  // Blocked tasks do not hold back a task queued after them.
  Pool pool(PoolOptions{.core = 2, .max = 64, .starved = 5ms, .linger = 1s});
  Gate gate, ran;
  std::atomic<int> blocked{0}, left{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      blocked++;
      gate.Wait();
      left++;
    });
  }
  pool.Submit([&] { ran.Open(); });
  EXPECT_TRUE(ran.Wait()) << "a task waited behind blocked ones";
  EXPECT_EQ(blocked, 6);
  gate.Open();
  // The pool does not wait for its tasks when it goes: they must be done
  // with the gate before it goes.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (left < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(left, 6);
}

}  // namespace
}  // namespace quenlor::rtc
