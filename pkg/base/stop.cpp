#include "pkg/base/stop.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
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

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals, blocked here and so in every thread started later, to
// be taken by sigwait.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

void CatchStopSignals(const Stop& stop, std::function<void(const char*)> on_signal) {
  const sigset_t set = BlockStopSignals();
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

void CatchFirstStopSignal(const Stop& stop, std::function<void(int)> on_signal) {
  const sigset_t set = BlockStopSignals();
  std::thread([stop, on_signal = std::move(on_signal), set] {
    SetThreadName("stop-signals");
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // Every other thread keeps the three blocked, so this one, unblocked
    // and with the default actions back, takes the next one and dies of it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s : kStopSignals) sigaction(s, &dfl, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (on_signal) on_signal(sig);
    stop.Raise();
  }).detach();
}

namespace {

using Clock = std::chrono::steady_clock;

// The process's one timer thread: entries ordered by when they are due. A
// due entry's action runs on the thread, without the lock; it answers when
// it is due again (a stall limit that saw progress) or nothing.
class Timers {
 public:
  using Action = std::function<std::optional<Clock::time_point>()>;

  static Timers& Get() {
    // Never destroyed: deadlines may end while the process exits.
    static Timers* timers = new Timers();
    return *timers;
  }

  uint64_t Add(Clock::time_point when, Action action) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    const uint64_t id = next_++;
    due_.emplace(when, id);
    actions_.emplace(id, Entry{when, std::move(action)});
    changed_.notify_one();
    return id;
  }

  /// Takes the entry out; when its action is running on the timer thread
  /// just then (and this is not that thread), waits for it to return.
  void Cancel(uint64_t id) {
    std::unique_lock lock(mu_);
    if (auto a = actions_.find(id); a != actions_.end()) {
      auto [from, to] = due_.equal_range(a->second.when);
      for (auto it = from; it != to; ++it)
        if (it->second == id) {
          due_.erase(it);
          break;
        }
      actions_.erase(a);
    }
    if (running_ == id) {
      cancel_running_ = true;  // not to be put back once it returns
      if (std::this_thread::get_id() != thread_) ran_.wait(lock, [&] { return running_ != id; });
    }
  }

 private:
  void Run() {
    SetThreadName("deadlines");
    std::unique_lock lock(mu_);
    thread_ = std::this_thread::get_id();
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      const Clock::time_point when = first->first;  // the entry may go while this waits
      if (Clock::now() < when) {
        changed_.wait_until(lock, when);
        continue;
      }
      const uint64_t id = first->second;
      due_.erase(first);
      auto it = actions_.find(id);
      if (it == actions_.end()) continue;
      Action action = std::move(it->second.action);
      actions_.erase(it);
      running_ = id;
      lock.unlock();
      std::optional<Clock::time_point> again = action();
      lock.lock();
      running_ = 0;
      const bool cancelled = std::exchange(cancel_running_, false);
      ran_.notify_all();
      if (again && !cancelled) {
        due_.emplace(*again, id);
        actions_.emplace(id, Entry{*again, std::move(action)});
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_, ran_;
  std::multimap<Clock::time_point, uint64_t> due_;
  struct Entry {
    Clock::time_point when;
    Action action;
  };
  std::map<uint64_t, Entry> actions_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;
  bool cancel_running_ = false;
  bool started_ = false;
  std::thread::id thread_;
};

int64_t SteadyNow() { return Clock::now().time_since_epoch().count(); }

}  // namespace

DeadlineStop::DeadlineStop(const Stop& parent, std::chrono::nanoseconds limit) : child_(parent.Child()) {
  if (limit.count() <= 0) {
    if (!child_.Raised()) {
      expired_ = true;
      child_.Raise();
    }
    return;
  }
  timer_ = Timers::Get().Add(Clock::now() + std::chrono::duration_cast<Clock::duration>(limit),
                             [this]() -> std::optional<Clock::time_point> {
                               if (!child_.Raised()) {
                                 expired_ = true;
                                 child_.Raise();
                               }
                               return std::nullopt;
                             });
}

DeadlineStop::~DeadlineStop() {
  if (timer_ != 0) Timers::Get().Cancel(timer_);
  child_.Raise();
}

StallStop::StallStop(const Stop& parent, std::chrono::nanoseconds limit)
    : child_(parent.Child()),
      last_(SteadyNow()),
      span_(std::chrono::duration_cast<Clock::duration>(std::max(limit, std::chrono::nanoseconds::zero())).count()) {
  timer_ = Timers::Get().Add(Clock::now() + Clock::duration(span_), [this]() -> std::optional<Clock::time_point> {
    if (child_.Raised()) return std::nullopt;
    const int64_t end = last_.load() + span_;
    // Progress meanwhile only moves the end further out: look again then.
    if (end > SteadyNow()) return Clock::time_point(Clock::duration(end));
    stalled_ = true;
    child_.Raise();
    return std::nullopt;
  });
}

StallStop::~StallStop() {
  Timers::Get().Cancel(timer_);
  child_.Raise();
}

void StallStop::Progress() { last_.store(SteadyNow()); }

Ticker::Ticker(std::chrono::nanoseconds every, std::function<bool()> tick) {
  const auto span = std::chrono::duration_cast<Clock::duration>(std::max(every, std::chrono::nanoseconds(1)));
  timer_ = Timers::Get().Add(Clock::now() + span,
                             [span, tick = std::move(tick)]() -> std::optional<Clock::time_point> {
                               if (!tick()) return std::nullopt;
                               return Clock::now() + span;
                             });
}

Ticker::~Ticker() { Timers::Get().Cancel(timer_); }

}  // namespace quenlor::base
