// Background tasks of the terminal manager: detached threads that the
// manager can wait for when it goes away.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quenlor::term {

/// Starts functions on threads of their own and counts those still running.
/// Copies share the count. Thread-safe.
class Tasks {
 public:
  Tasks() : s_(std::make_shared<State>()) {}
  void Go(std::function<void()> fn);
  /// Waits until no task is running.
  void Wait() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace quenlor::term
