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
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mu_);
    batch.swap(self.queue_);
    self.scheduled_ = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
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
