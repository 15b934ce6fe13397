// The agent-wide workers of the workspaces calls: a bounded number of
// threads shared by every client, each client running at most its share of
// them at once. A client's calls past its share wait their turn in a
// bounded queue of its own, and the clients whose calls wait are served in
// turn, so that a flood of slow calls from one client neither grows the
// agent's threads nor holds up another client. Internal to the control
// service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quenlor::ctl {

/// Limits of the shared workers.
struct ShareLimits {
  /// Tasks that run at once, over every client.
  size_t workers = 32;
  /// Tasks of one client that run at once.
  size_t share = 8;
  /// Tasks of one client that wait beyond its share: the client's next task
  /// is refused while share + queued of its tasks wait or run.
  size_t queued = 256;
  /// How long a worker without work stays for more before it ends.
  std::chrono::milliseconds idle{5000};
};

/// Thread-safe. Keep it in a shared_ptr: the workers hold it, so it outlives
/// its owner for as long as they run.
class SharedTasks : public std::enable_shared_from_this<SharedTasks> {
 public:
  explicit SharedTasks(ShareLimits limits);

  /// A client's key: any address that stays the client's own while its
  /// tasks wait or run (its connection, or its control object).
  using Client = const void*;

  /// Queues the task under the client; false (the task is dropped unrun)
  /// when the client has its share running and its queue full. When no
  /// worker can be started and none runs, the task runs at once on the
  /// caller's thread. The task is destroyed on the thread that ran it, with
  /// no lock of the pool held.
  bool Run(Client client, std::function<void()> task);

  /// Ends the workers as soon as no task waits instead of after their idle
  /// time. Tasks given later still run.
  void Close();

  /// Workers running now (for tests and logs).
  size_t Workers() const;

 private:
  struct Queue {
    std::deque<std::function<void()>> tasks;
    size_t running = 0;
    bool turn = false;  // in turns_
  };
  /// Tasks of q that could start now.
  size_t startable(const Queue& q) const;
  /// Gives q a turn when it has a task that could start and none yet.
  void offer(Client c, Queue& q);
  void work();

  const ShareLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // a task can start, or the pool closed
  std::unordered_map<Client, Queue> queues_;  // clients with tasks waiting or running
  std::deque<Client> turns_;                  // clients with a task that can start, in turn
  size_t startable_ = 0;                      // the sum of startable over the queues
  size_t workers_ = 0;
  size_t busy_ = 0;  // workers running a task
  bool closed_ = false;
};

}  // namespace quenlor::ctl
