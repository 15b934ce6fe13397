#include "desktop/shell/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace quenlor::desktop::shell {
namespace {

using namespace std::chrono_literals;

// A worker's call that is still queued when the loop ends gets no value,
// and its wait ends: the exit waits for such workers.
TEST(MainQueue, ACallDroppedByTheCloseEndsWithoutAValue) {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  auto queue = std::make_shared<MainQueue>();  // this thread is its main thread

  bool ran = false;
  auto call = std::async(std::launch::async, [&] { return queue->Call<int>([&] { ran = true; return 7; }); });
  // The call is queued once the queue's idle source is waiting to run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(g_main_context_pending(nullptr)) << "the call never reached the queue";
  queue->Close();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the dropped call still waits";
  EXPECT_EQ(call.get(), std::nullopt);
  EXPECT_FALSE(ran);

  // A call after the close gets no value at once.
  auto late = std::async(std::launch::async, [&] { return queue->Call<int>([] { return 8; }); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), std::nullopt);

  // The idle source finds the queue empty and goes.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace quenlor::desktop::shell
