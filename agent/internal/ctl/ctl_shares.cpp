#include "agent/internal/ctl/ctl_shares.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "pkg/base/platform.h"

namespace quenlor::ctl {

SharedTasks::SharedTasks(ShareLimits limits) : limits_(limits) {}

size_t SharedTasks::startable(const Queue& q) const {
  const size_t share = std::max<size_t>(limits_.share, 1);
  return q.running >= share ? 0 : std::min(q.tasks.size(), share - q.running);
}

void SharedTasks::offer(Client c, Queue& q) {
  if (q.turn || startable(q) == 0) return;
  q.turn = true;
  turns_.push_back(c);
}

bool SharedTasks::Run(Client client, std::function<void()> task) {
  std::unique_lock lock(mu_);
  Queue& q = queues_[client];
  if (q.running + q.tasks.size() >= std::max<size_t>(limits_.share, 1) + limits_.queued) return false;
  const size_t before = startable(q);
  q.tasks.push_back(std::move(task));
  const size_t after = startable(q);
  startable_ += after - before;
  offer(client, q);
  // Workers that run no task take one before they wait: start another only
  // when they are fewer than the tasks that could start.
  if (workers_ - busy_ < startable_ && workers_ < std::max<size_t>(limits_.workers, 1)) {
    ++workers_;
    try {
      std::thread([self = shared_from_this()] {
        base::SetThreadName("ctl.shared");
        self->work();
      }).detach();
    } catch (const std::system_error&) {
      --workers_;
      if (workers_ == 0) {
        // No thread to be had and none to take it: the caller runs it. With
        // no worker, nothing of this client runs and it is its only task.
        std::function<void()> mine = std::move(q.tasks.back());
        q.tasks.pop_back();
        startable_ -= after - startable(q);
        if (q.turn && startable(q) == 0) {
          q.turn = false;
          turns_.erase(std::remove(turns_.begin(), turns_.end(), client), turns_.end());
        }
        if (q.tasks.empty() && q.running == 0) queues_.erase(client);
        lock.unlock();
        mine();
        return true;
      }
    }
  }
  work_.notify_one();
  return true;
}

void SharedTasks::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!turns_.empty()) {
      const Client c = turns_.front();
      turns_.pop_front();
      Queue& q = queues_[c];
      q.turn = false;
      const size_t before = startable(q);
      std::function<void()> task = std::move(q.tasks.front());
      q.tasks.pop_front();
      ++q.running;
      ++busy_;
      startable_ -= before - startable(q);
      // The client's next task waits for the other clients' turns.
      offer(c, q);
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task's owner reports its own failures; a worker only survives them.
      }
      task = nullptr;  // its captures may own the pool's owner: release them unlocked
      lock.lock();
      --busy_;
      Queue& done = queues_[c];
      const size_t was = startable(done);
      --done.running;
      startable_ += startable(done) - was;
      offer(c, done);
      if (done.tasks.empty() && done.running == 0) queues_.erase(c);
      continue;
    }
    if (closed_) break;
    if (!work_.wait_for(lock, limits_.idle, [&] { return !turns_.empty() || closed_; })) break;
  }
  --workers_;
}

void SharedTasks::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  work_.notify_all();
}

size_t SharedTasks::Workers() const {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace quenlor::ctl
