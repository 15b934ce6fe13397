#include "desktop/dispatch/runtime.h"

#include <pthread.h>

#include <algorithm>

namespace quenlor::desktop::dispatch {

Runtime::Runtime(Options opt) : on_task_exception_(std::move(opt.on_task_exception)) {
  int n = std::max(1, opt.workers);
  for (int i = 0; i < n; ++i) {
    workers_.emplace_back([this] { Work(); });
    std::string name = (opt.name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(workers_.back().native_handle(), name.c_str());
  }
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    ready_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void Runtime::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  // Every worker may be waiting for a later deadline; one must wake to wait for this one.
  cv_.notify_all();
}

std::function<void(std::function<void()>)> Runtime::Poster() {
  return [this](std::function<void()> fn) { Post(std::move(fn)); };
}

std::function<void(int64_t, std::function<void()>)> Runtime::DelayedPoster() {
  return [this](int64_t ms, std::function<void()> fn) { PostAfter(std::chrono::milliseconds(ms), std::move(fn)); };
}

void Runtime::Shutdown() {
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> cancelled;
  {
    std::lock_guard lk(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    cancelled.swap(delayed_);
  }
  stop_.Raise();
  cv_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // The cancelled tasks (and what they hold) go here, outside the lock.
}

void Runtime::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (!ready_.empty()) {
      auto fn = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // The task ends here; the worker goes on with the next one.
        if (on_task_exception_) {
          try {
            on_task_exception_(std::source_location::current());
          } catch (...) {
          }
        }
      }
      fn = nullptr;
      lk.lock();
      continue;
    }
    if (stopping_) return;
    if (delayed_.empty()) {
      cv_.wait(lk);
    } else {
      // A copy: another worker may take (and free) the first entry while this one waits.
      const auto due = delayed_.begin()->first;
      cv_.wait_until(lk, due);
    }
  }
}

}  // namespace quenlor::desktop::dispatch
