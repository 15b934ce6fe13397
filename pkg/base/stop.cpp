#include "pkg/base/stop.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/platform.h"

namespace quenlor::base {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<void> parent_link;  // a child's subscription on its parent
  // The callback that the raising thread is running, if any.
  uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ran;
};

Stop::Stop() : state_(std::make_shared<StopState>()) {}

void Stop::Raise() const {
  std::unique_lock lock(state_->mu);
  if (state_->raised) return;
  state_->raised = true;
  state_->runner = std::this_thread::get_id();
  state_->cv.notify_all();
  // One at a time, each taken out under the lock: a subscription reset
  // meanwhile is either not run at all or waited for.
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    state_->running = it->first;
    state_->callbacks.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    state_->running = 0;
    state_->ran.notify_all();
  }
}

bool Stop::Raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

bool Stop::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->raised; });
}

void Stop::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

Stop::Subscription Stop::OnRaise(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->raised) {
      sub.state_ = state_;
      sub.id_ = state_->next_id++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

Stop Stop::Child() const {
  Stop child;
  // The child holds its parent's subscription, so it lives as long as the child.
  auto sub = std::make_shared<Subscription>(OnRaise([weak = std::weak_ptr<StopState>(child.state_)] {
    if (auto s = weak.lock()) {
      Stop tmp;
      tmp.state_ = s;
      tmp.Raise();
    }
  }));
  std::lock_guard lock(child.state_->mu);
  child.state_->parent_link = std::move(sub);
  return child;
}

Stop::Subscription& Stop::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Stop::Subscription::~Subscription() { Reset(); }

void Stop::Subscription::Reset() {
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // A callback that resets its own subscription does not wait for itself.
    if (id_ != 0 && s->runner != std::this_thread::get_id())
      s->ran.wait(lock, [&] { return s->running != id_; });
  }
  state_.reset();
  id_ = 0;
}

void CatchStopSignals(const Stop& stop, std::function<void(const char*)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked here, inherited by every thread started later, taken by sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([stop, on_signal = std::move(on_signal), set] {
    SetThreadName("stop-signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (on_signal) on_signal(sig == SIGINT ? "interrupt" : sig == SIGHUP ? "hangup" : "terminated");
      stop.Raise();
    }
  }).detach();
}

DeadlineStop::DeadlineStop(const Stop& parent, std::chrono::nanoseconds limit) : child_(parent.Child()) {
  if (limit.count() < 0) limit = std::chrono::nanoseconds::zero();
  timer_ = std::thread([this, limit] {
    if (!child_.WaitFor(limit) && !done_.Raised()) {
      expired_ = true;
      child_.Raise();
    }
  });
}

DeadlineStop::~DeadlineStop() {
  done_.Raise();
  child_.Raise();
  timer_.join();
}

namespace {

int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

StallStop::StallStop(const Stop& parent, std::chrono::nanoseconds limit) : child_(parent.Child()), last_(SteadyNow()) {
  if (limit.count() < 0) limit = std::chrono::nanoseconds::zero();
  const int64_t span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
  timer_ = std::thread([this, span] {
    for (;;) {
      const int64_t left = last_.load() + span - SteadyNow();
      if (left <= 0) {
        if (!done_.Raised()) {
          stalled_ = true;
          child_.Raise();
        }
        return;
      }
      // Progress meanwhile only moves the end further out: look again then.
      if (child_.WaitFor(std::chrono::steady_clock::duration(left))) return;
    }
  });
}

StallStop::~StallStop() {
  done_.Raise();
  child_.Raise();
  timer_.join();
}

void StallStop::Progress() { last_.store(SteadyNow()); }

}  // namespace quenlor::base
