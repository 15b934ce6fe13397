#include "agent/internal/ctl/ctl_tasks.h"
#include "pkg/base/platform.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace quenlor::ctl {

namespace {
// The pool whose worker this thread is, so that a task that starts a task
// runs it in place instead of waiting for room it holds itself.
thread_local const TaskPool* tCurrentPool = nullptr;
}  // namespace

TaskPool::TaskPool(TaskLimits limits) : limits_(limits) {}

void TaskPool::Run(std::function<void()> task) {
  if (tCurrentPool == this) {
    task();
    return;
  }
  const size_t maxQueued = std::max<size_t>(limits_.queued, 1);
  const size_t maxWorkers = std::max<size_t>(limits_.workers, 1);
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queue_.size() < maxQueued; });
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && workers_ < maxWorkers) {
    ++workers_;
    try {
      std::thread([self = shared_from_this()] {
        base::SetThreadName("ctl.task");
        self->Work();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: with no worker left the caller runs it.
      --workers_;
      if (workers_ == 0) {
        std::function<void()> mine = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        mine();
        return;
      }
    }
  }
  work_.notify_one();
}

void TaskPool::Work() {
  tCurrentPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task's owner reports its own failures; a worker only survives them.
      }
      task = nullptr;  // its captures may own the pool's owner: release them unlocked
      lock.lock();
      continue;
    }
    if (closed_) break;
    ++idle_;
    const bool more = work_.wait_for(lock, limits_.idle, [&] { return !queue_.empty() || closed_; });
    --idle_;
    if (!more) break;
  }
  --workers_;
  tCurrentPool = nullptr;
}

void TaskPool::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  work_.notify_all();
}

size_t TaskPool::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace quenlor::ctl
