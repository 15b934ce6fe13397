// A bounded, closable queue between threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quenlor::localclient {

/// What fills a queue from a stream that a receiver may read itself: a
/// receiver that finds its queue empty reads the stream on its own thread
/// (for every queue the stream fills) instead of waiting for the thread that
/// usually does, which spares the hand-over between the two.
class Feeder {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  /// Reads the stream until ready() holds, the deadline (if any) passes or
  /// the stream is for another thread to read on. False when the caller is
  /// to wait for a push instead: another thread reads, the stream ended, or
  /// the reading cannot go on for this caller now.
  virtual bool Feed(const std::function<bool()>& ready, Deadline deadline) = 0;
  /// Wakes a receiver reading in Feed so that it looks at ready() again.
  virtual void Interrupt() = 0;

 protected:
  ~Feeder() = default;
};

/// A first-in first-out queue of a fixed capacity: Push waits for room,
/// PushOver goes beyond the capacity rather than wait. Closing it ends it:
/// pushes fail from then on, and receivers get what is left and then
/// nothing. Thread-safe.
template <typename T>
class Queue {
 public:
  /// With a feeder, a receiver that finds the queue empty reads for it
  /// itself while nobody else does (see Feeder); the feeder outlives the queue.
  explicit Queue(size_t capacity, Feeder* feeder = nullptr) : cap_(capacity), feeder_(feeder) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// Adds the item, waiting while the queue is full. False once closed.
  bool Push(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return false;
    items_.push_back({std::move(item), 0});
    lk.unlock();  // the woken receiver then finds the lock free
    not_empty_.notify_one();
    return true;
  }

  /// Wakes a receiver waiting for items pushed without waking it.
  void Wake() { not_empty_.notify_one(); }

  /// Adds the item when there is room at once.
  bool TryPush(T item) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back({std::move(item), 0});
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  /// Adds the item at once, beyond the capacity too, so that a receiver
  /// that falls behind does not hold the pusher up. Only then, while the
  /// queue holds more than its capacity and its items weigh more than limit
  /// (each weighs what it was pushed with), the call waits for the receiver
  /// to catch up. False once closed. With wake false, a receiver waiting
  /// for the item is left waiting until Wake (or a later push) is called:
  /// a pusher with more items at hand wakes it once for all of them.
  bool PushOver(T item, size_t weight, size_t limit, bool wake = true) {
    bool behind = false;
    if (!PushOverNoWait(std::move(item), weight, limit, wake, &behind)) return false;
    if (behind) WaitRoom(limit);
    return true;
  }

  /// PushOver without its wait: *behind tells whether the pusher is to
  /// WaitRoom before it pushes more.
  bool PushOverNoWait(T item, size_t weight, size_t limit, bool wake, bool* behind) {
    std::unique_lock lk(mu_);
    *behind = false;
    if (closed_) return false;
    items_.push_back({std::move(item), weight});
    weight_ += weight;
    *behind = items_.size() > cap_ && weight_ > limit;
    lk.unlock();  // the woken receiver then finds the lock free
    if (wake || *behind) not_empty_.notify_one();
    return true;
  }

  /// Waits while the queue holds more than its capacity and its items weigh
  /// more than limit, or until it is closed.
  void WaitRoom(size_t limit) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() <= cap_ || weight_ <= limit; });
  }

  /// The oldest item, waiting for one; nullopt once the queue is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    FeedLocked(lk, std::nullopt);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// Recv waiting at most d; nullopt also when the time ran out (see ended()).
  std::optional<T> RecvFor(std::chrono::nanoseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    std::unique_lock lk(mu_);
    FeedLocked(lk, deadline);
    not_empty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// Ends the queue; later calls do nothing. False when it was already closed.
  bool Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
      not_empty_.notify_all();
      not_full_.notify_all();
    }
    if (feeder_) feeder_->Interrupt();  // a receiver may be reading for it
    return true;
  }

  /// True when closed and nothing is left to receive.
  bool ended() const {
    std::lock_guard lk(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().item));
    weight_ -= items_.front().weight;
    items_.pop_front();
    not_full_.notify_all();  // a Push and a PushOver may both wait
    return out;
  }

  /// Reads for the queue on the receiver's thread while it is empty and the
  /// feeder lets it (see Feeder); lk is held on entry and on return.
  void FeedLocked(std::unique_lock<std::mutex>& lk, Feeder::Deadline deadline) {
    if (!feeder_) return;
    while (!closed_ && items_.empty()) {
      lk.unlock();
      const bool read = feeder_->Feed(
          [this] {
            std::lock_guard l(mu_);
            return closed_ || !items_.empty();
          },
          deadline);
      lk.lock();
      if (!read || (deadline && std::chrono::steady_clock::now() >= *deadline)) return;
    }
  }

  const size_t cap_;
  Feeder* const feeder_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  struct Entry {
    T item;
    size_t weight;
  };
  std::deque<Entry> items_;
  size_t weight_ = 0;  // of the items in items_
  bool closed_ = false;
};

}  // namespace quenlor::localclient
