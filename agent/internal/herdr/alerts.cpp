// Agent alerts: a notification when an agent needs the user or has finished.
//
// One timer task keeps the waiting alerts in order of their time; a due
// alert runs on a task of its own, so a slow screen read holds up neither
// the status changes nor the other alerts. The last statuses outlive the
// rows, so an agent whose session is followed again goes on from the
// status it had; the agents seen least recently are forgotten first.
#include <condition_variable>
#include <thread>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/platform.h"
#include "pkg/base/threads.h"

namespace quenlor::herdr {

namespace {

constexpr std::string_view kNeedsYou = "needs_you";
constexpr std::string_view kDone = "done";
constexpr Duration kReadLimit{3000};
constexpr std::string_view kWaiting = "It's waiting for you.";

using Steady = std::chrono::steady_clock;

struct pending {
  std::string status;
  Steady::time_point due;
};

}  // namespace

struct Alerts::State {
  AlertsOptions o;

  std::mutex mu;  // guards last, timers and closing
  std::condition_variable cv;
  recentTable<std::string> last{kRememberedAgents};
  std::map<std::string, pending> timers;
  bool closing = false;

  base::Stop stop;  // ends a screen read under way when the alerts go
  std::thread timer;
  base::ThreadSet fires;

  void run();
  void fire(const std::string& id, const std::string& status);
};

void Alerts::State::run() {
  std::unique_lock lock(mu);
  while (!closing) {
    if (timers.empty()) {
      cv.wait(lock);
      continue;
    }
    auto first = timers.begin();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->second.due < first->second.due) first = it;
    }
    // A copy: the wait reads its deadline again on waking, when the entry
    // may be gone.
    const Steady::time_point due = first->second.due;
    if (Steady::now() < due) {
      cv.wait_until(lock, due);
      continue;
    }
    std::string id = first->first;
    std::string status = first->second.status;
    timers.erase(first);
    lock.unlock();
    try {
      fires.Go([this, id, status] {
        base::SetThreadName("herdr-alert");
        fire(id, status);
      });
    } catch (const std::exception&) {
      // No thread to run it on: the alert is dropped.
    }
    lock.lock();
  }
}

void Alerts::State::fire(const std::string& id, const std::string& status) {
  {
    std::lock_guard lock(mu);
    const std::string* was = last.find(id);
    if (closing || !was || *was != status) return;
  }
  if (o.Shown && o.Shown(id)) return;
  if (!o.W) return;
  std::optional<Agent> a = o.W->Get(id);
  if (!a || a->Status != status) return;
  if (!o.Send) return;
  if (status == kDone) {
    o.Send(*a, a->Title() + " finished", "");
    return;
  }
  std::string body;
  {
    base::DeadlineStop limit(stop, kReadLimit);
    if (auto screen = ReadScreen(limit.stop(), false, *a); screen) body = Question(*screen);
  }
  if (body.empty()) body = kWaiting;
  if (stop.Raised()) return;
  o.Send(*a, a->Title() + " needs you", body);
}

Alerts::Alerts(AlertsOptions opts) : st_(std::make_shared<State>()) {
  st_->o = std::move(opts);
  st_->timer = std::thread([s = st_.get()] {
    base::SetThreadName("herdr-alerts");
    s->run();
  });
}

Alerts::~Alerts() {
  {
    std::lock_guard lock(st_->mu);
    st_->closing = true;
    st_->timers.clear();
  }
  st_->cv.notify_all();
  st_->stop.Raise();
  st_->timer.join();
  st_->fires.JoinAll();
}

void Alerts::Changed(const std::string& id, const std::string& status) {
  State& s = *st_;
  if (id.empty()) return;
  std::lock_guard lock(s.mu);
  const std::string* prev = s.last.find(id);
  bool had = prev != nullptr;
  std::string before = had ? *prev : std::string();
  for (const std::string& gone : s.last.put(id, status)) s.timers.erase(gone);
  s.timers.erase(id);
  if (!had || before == status) return;
  if (status == kNeedsYou) {
    s.timers[id] = pending{status, Steady::now() + s.o.Hold};
  } else if (status == kDone) {
    s.timers[id] = pending{status, Steady::now()};
  } else {
    return;
  }
  s.cv.notify_all();
}

}  // namespace quenlor::herdr
