#include "agent/internal/automations/schedule.h"

#include <nlohmann/json.hpp>
#include <string>

#include "agent/internal/automations/cron.h"
#include "agent/internal/automations/text.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::automations {

namespace {

constexpr int64_t kDefaultEverySec = 300;

void Fire(Time at, std::string summary, const char* key, const std::function<void(Time)>& onFire,
          const EmitFunc& emit) {
  if (onFire) onFire(at);
  Event ev;
  ev.Summary = std::move(summary);
  ev.Data = base::EncodeJSON(nlohmann::json{{key, formatPointInTime(at)}});
  if (emit) emit(std::move(ev));
}

// Waits until the clock reads at least `until`; false when stopped first.
// A wait that ends early (the wall clock was set back) is resumed, so that a
// cron time never fires before it has come.
bool SleepUntil(const base::Stop& stop, const Clock& clock, Time until) {
  do {
    if (!clock.Sleep(stop, until - clock.Now())) return false;
  } while (clock.Now() < until);
  return true;
}

base::Status RunCron(const base::Stop& stop, const Source& s, Time last, const Clock& clock,
                     const std::function<void(Time)>& onFire, const EmitFunc& emit) {
  auto cron = ParseCron(s.Cron);
  if (!cron) return base::Fail(cron.error());
  const std::string summary = "Scheduled run (" + s.Cron + ")";
  const Time now = clock.Now();
  const Time missed = cron->Next(now - std::chrono::milliseconds(scheduleCatchUpMs));
  if (missed != Time{} && missed <= now && missed > last) Fire(missed, summary, "scheduled", onFire, emit);
  for (;;) {
    const Time next = cron->Next(clock.Now());
    if (next == Time{}) return base::Fail("cron expression never fires");
    if (!SleepUntil(stop, clock, next)) return base::Ok();
    Fire(next, summary, "scheduled", onFire, emit);
  }
}

base::Status RunInterval(const base::Stop& stop, const Source& s, Time last, const Clock& clock,
                         const std::function<void(Time)>& onFire, const EmitFunc& emit) {
  const std::chrono::seconds every = everyOr(s.EverySec, kDefaultEverySec);
  const std::string summary = base::Format("Scheduled run (every %s)", base::FormatDuration(every));
  std::chrono::nanoseconds wait = every;
  if (last != Time{})
    wait = std::max<std::chrono::nanoseconds>(last + every - clock.Now(), std::chrono::nanoseconds(0));
  for (;;) {
    if (!clock.Sleep(stop, wait)) return base::Ok();
    Fire(clock.Now(), summary, "at", onFire, emit);
    wait = every;
  }
}

}  // namespace

std::chrono::seconds everyOr(int64_t sec, int64_t def) { return std::chrono::seconds(sec > 0 ? sec : def); }

base::Status runSchedule(const base::Stop& stop, const Source& s, Time last, const Clock& clock,
                         const std::function<void(Time fire)>& onFire, const EmitFunc& emit) {
  if (!s.Cron.empty()) return RunCron(stop, s, last, clock, onFire, emit);
  return RunInterval(stop, s, last, clock, onFire, emit);
}

}  // namespace quenlor::automations
