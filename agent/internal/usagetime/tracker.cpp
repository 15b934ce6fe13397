#include <cmath>
#include <exception>
#include <set>
#include <thread>

#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/usagetime/usagetime.h"
#include "pkg/base/file.h"

namespace quenlor::usagetime {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

constexpr std::chrono::nanoseconds kTick = 30s;
constexpr std::chrono::nanoseconds kFlush = 15min;
constexpr auto kTypesFresh = 30min;

class Steady : public Clock {
 public:
  Time Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const base::Stop& stop, Time t) override {
    const auto left = t - Now();
    return left > 0ns ? stop.WaitFor(left) : stop.Raised();
  }
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// To the nearest whole second: one half added, the fraction dropped.
int64_t whole(double s) { return static_cast<int64_t>(std::floor(s + 0.5)); }

// A source that throws contributes nothing, and its fault goes no further.
std::vector<Activity> safeCall(const std::function<std::vector<Activity>()>& source) {
  if (!source) return {};
  try {
    return source();
  } catch (...) {
    return {};
  }
}

}  // namespace

Clock& SystemClock() {
  static Steady clock;
  return clock;
}

Tracker::Tracker(Options o) : o_(std::move(o)) {
  if (o_.Tick <= 0ns) o_.Tick = kTick;
  if (o_.Flush <= 0ns) o_.Flush = kFlush;
  if (!o_.Report) o_.Report = [](std::string_view name, telemetry::Props props, double value) {
    telemetry::Metric(name, std::move(props), value);
  };
  if (!o_.clock) o_.clock = &SystemClock();
}

void Tracker::Run(const base::Stop& stop) {
  Clock& clock = *o_.clock;
  Time lastTick = clock.Now(), lastFlush = lastTick, next = lastTick + o_.Tick;
  while (!clock.WaitUntil(stop, next)) {
    const Time now = clock.Now();
    auto elapsed = now - lastTick;
    // After a sleep or a stall the gap counts as one tick.
    if (elapsed > 2 * o_.Tick) elapsed = o_.Tick;
    sample(seconds(elapsed));
    lastTick = now;
    if (now - lastFlush >= o_.Flush) {
      flush();
      lastFlush = now;
    }
    // Ticks that were missed are dropped, as a ticker drops them.
    next += o_.Tick;
    if (next <= now) next = now + o_.Tick;
  }
  flush();
}

void Tracker::sample(double secs) {
  const std::string root = o_.Root ? o_.Root() : std::string();
  struct Flags {
    bool ai = false, run = false;
  };
  std::map<std::string, Flags> active;
  for (const auto& source : o_.Sources) {
    for (const Activity& a : safeCall(source)) {
      Flags& f = active[ProjectName(root, a.Dir)];
      if (a.Kind == "ai") f.ai = true;
      if (a.Kind == "run") f.run = true;
    }
  }
  for (const auto& [name, f] : active) {
    auto [it, made] = acc_.try_emplace(name);
    Bucket& b = it->second;
    if (made && !name.empty() && !root.empty()) b.types = typesOf(base::JoinPath(root, name));
    b.work += secs;
    if (f.ai) b.ai += secs;
    if (f.run) b.run += secs;
  }
}

void Tracker::flush() {
  int sent = 0;
  for (const auto& [name, b] : acc_) {
    if (b.work < 1) continue;
    ++sent;
    telemetry::Props props{{"host", o_.Host}, {"ai_s", whole(b.ai)}, {"run_s", whole(b.run)}};
    if (!name.empty()) {
      props["project"] = ProjectID(name);
      if (!b.types.empty()) props["types"] = b.types;
    }
    o_.Report("work_time", std::move(props), static_cast<double>(whole(b.work)));
  }
  acc_.clear();
  if (sent > 0) o_.log.Debug("work time reported", {{"projects", sent}});
}

std::string Tracker::typesOf(const std::string& folder) {
  std::lock_guard l(typesMu_);
  const Time now = o_.clock->Now();
  auto it = types_.find(folder);
  if (it != types_.end() && now - it->second.at < kTypesFresh) return it->second.types;
  std::string types = ProjectTypes(folder);
  types_[folder] = {types, now};
  return types;
}

}  // namespace quenlor::usagetime
