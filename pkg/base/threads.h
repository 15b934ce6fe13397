// A set of threads that an object owns and joins: each runs one function,
// those that have ended are joined when the next one starts, and the rest
// when the owner says so (or the set goes). And a lock that serves its
// waiters in turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

/// A lock whose waiters are served in the order in which they asked (a
/// ticket lock), so none waits for ever behind later ones; a holder may
/// wait (for a process, say) while it holds it. For std::lock_guard and
/// std::unique_lock.
class TicketMutex {
 public:
  TicketMutex() = default;
  TicketMutex(const TicketMutex&) = delete;
  TicketMutex& operator=(const TicketMutex&) = delete;

  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0, serving_ = 0;  // under mu_
};

}  // namespace quenlor::base
