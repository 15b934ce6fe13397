// A stop callback that can be switched off for good. A Stop's subscription,
// once reset, is not called again, but a call that the raising thread has
// already begun may still be running; code whose callback touches objects it
// is about to destroy detaches a StopGuard first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "pkg/base/stop.h"

namespace quenlor::voice {

class StopGuard {
 public:
  /// Subscribes fn to stop (called at once when it is already raised).
  StopGuard(const base::Stop& stop, std::function<void()> fn) : s_(std::make_shared<State>()) {
    s_->fn = std::move(fn);
    sub_ = stop.OnRaise([s = s_] {
      std::lock_guard lock(s->mu);
      if (s->fn) s->fn();
    });
  }
  ~StopGuard() { Detach(); }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  /// After this returns, fn is neither running nor called again.
  void Detach() {
    sub_.Reset();
    std::lock_guard lock(s_->mu);
    s_->fn = nullptr;
  }

 private:
  struct State {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<State> s_;
  base::Stop::Subscription sub_;
};

}  // namespace quenlor::voice
