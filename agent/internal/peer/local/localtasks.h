// The count of a local server's tasks (connections, writers, delivery
// tasks). Internal to the peer layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quenlor::peer {

/// Counts the tasks of a server (connections, writers, delivery tasks) so
/// that the server can wait for them when it stops.
class LocalTasks {
 public:
  void Add();
  void Done();
  /// Waits until no task runs or the time has passed; true when none runs.
  bool WaitIdle(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace quenlor::peer
