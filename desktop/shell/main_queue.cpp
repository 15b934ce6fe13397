#include "desktop/shell/main_queue.h"

#include <glib.h>

namespace quenlor::desktop::shell {

bool MainQueue::Post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return false;
  }
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    // The source holds the queue alive until it has run.
    auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::Drain, keep,
                    [](void* p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }
  return true;
}

int MainQueue::Drain(void* p) {
  auto& self = **static_cast<std::shared_ptr<MainQueue>*>(p);
  // One pass runs for at most a few milliseconds, so that a backlog (a flood
  // of events) never holds the loop from drawing and input; the rest runs in
  // the next pass, in order.
  const gint64 until = g_get_monotonic_time() + kPassBudgetMicros;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(self.mu_);
      if (self.queue_.empty()) {
        self.scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(self.queue_.front());
      self.queue_.pop_front();
    }
    fn();
    if (g_get_monotonic_time() >= until) return G_SOURCE_CONTINUE;  // still scheduled
  }
}

void MainQueue::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

}  // namespace quenlor::desktop::shell
