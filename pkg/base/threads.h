// A set of threads that an object owns and joins: each runs one function,
// those that have ended are joined when the next one starts, and the rest
// when the owner says so (or the set goes).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quenlor::base {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { JoinAll(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  /// Joins the threads that have ended, then runs fn on a thread of its own;
  /// throws std::system_error when no thread can be started.
  void Go(std::function<void()> fn);
  /// Waits for every thread started so far, and for those started while it
  /// waits (a thread of the set starting another). Called on a thread of the
  /// set (whose task held the set's last owner), it waits for all but that one.
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;
};

}  // namespace quenlor::base
