// The workers that run a control object's long requests: a few threads and a
// bounded queue per control object, so that a burst of requests on one
// channel neither starts a thread per request nor holds up other channels.
// Internal to the peer layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenlor::ctl {

/// Limits of one control object's task workers.
struct TaskLimits {
  /// Tasks that run at once.
  size_t workers = 4;
  /// Tasks that wait for a worker; when this many wait, the next Run waits
  /// for room on the caller's thread (the channel's delivery task). Large:
  /// while the delivery task waits, the channel's own receive queue fills,
  /// and a full receive queue closes the channel, so a client's burst of
  /// requests must fit here (a queued request costs a few hundred bytes).
  size_t queued = 16384;
  /// How long a worker without work stays for more before it ends.
  std::chrono::milliseconds idle{5000};
};

/// A small pool that starts its workers on demand and lets them end when
/// idle. Thread-safe. Keep it in a shared_ptr: the workers hold it, so it
/// outlives the object that made it for as long as they run.
class TaskPool : public std::enable_shared_from_this<TaskPool> {
 public:
  explicit TaskPool(TaskLimits limits);

  /// Queues the task for a worker, waiting while the queue is full. A task
  /// given from one of this pool's own workers runs at once on that worker
  /// (so tasks that start tasks cannot wait on themselves), and so does one
  /// given when no worker can be started. The task is destroyed on the thread
  /// that ran it, with no lock of the pool held.
  void Run(std::function<void()> task);

  /// Ends the workers as soon as the queue is empty instead of after their
  /// idle time. Tasks given later still run.
  void Close();

  /// Workers running now (for tests and logs).
  size_t Workers() const;

 private:
  void Work();

  const TaskLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or the pool closed
  std::condition_variable room_;  // a queued task was taken
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;  // workers waiting for work
  bool closed_ = false;
};

}  // namespace quenlor::ctl
