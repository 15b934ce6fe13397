// The shell's queue of work for the GTK main thread: filled from any thread,
// drained by one idle source in the order filled, closed when the loop ends.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quenlor::desktop::shell {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  /// The calling thread is the main thread.
  MainQueue() : main_(std::this_thread::get_id()) {}

  bool OnMain() const { return std::this_thread::get_id() == main_; }
  /// Queues fn; false (fn dropped on this thread) once closed.
  bool Post(std::function<void()> fn);
  /// Drops what is queued (on the calling thread) and refuses later posts.
  void Close();

  /// Runs fn on the main thread and returns its value: at once on the main
  /// thread, else waiting for it; closed when the queue is (or gets) closed.
  template <typename T>
  std::optional<T> Call(std::function<T()> fn) {
    if (OnMain()) return fn();
    // The queued call holds the only reference to the promise, so a call
    // that Close drops breaks it and the wait below ends.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    if (!Post([done = std::move(done), fn = std::move(fn)] { done->set_value(fn()); })) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {  // dropped by Close: the loop has ended
      return std::nullopt;
    }
  }

 private:
  static int Drain(void* self);
  /// How long one pass of the queue may run before the loop gets its turn.
  static constexpr long kPassBudgetMicros = 4000;

  const std::thread::id main_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  bool scheduled_ = false;
};

}  // namespace quenlor::desktop::shell
