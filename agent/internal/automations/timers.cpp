#include "agent/internal/automations/timers.h"

#include <utility>

#include "pkg/base/platform.h"

namespace quenlor::automations {

Timers::Timers() : thread_([this] { loop(); }) {}

Timers::~Timers() { Close(); }

Timers::Handle Timers::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  const Handle h = ++next_;
  pending_[h] = Pending{std::chrono::steady_clock::now() + d, std::move(fn)};
  cv_.notify_all();
  return h;
}

bool Timers::Cancel(Handle h) {
  std::lock_guard lock(mu_);
  return pending_.erase(h) > 0;
}

void Timers::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.clear();
    cv_.notify_all();
  }
  // A callback that closes the timers is not waited for: it is the caller.
  running_.JoinAll();
  if (thread_.joinable()) thread_.join();
}

void Timers::loop() {
  base::SetThreadName("auto-timers");
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->second.at < first->second.at) first = it;
    const auto at = first->second.at;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    std::function<void()> fn = std::move(first->second.fn);
    pending_.erase(first);
    running_.Go([fn = std::move(fn)] {
      base::SetThreadName("auto-timer");
      fn();
    });
  }
}

}  // namespace quenlor::automations
