#include "agent/internal/automations/schedule.h"

#include <nlohmann/json.hpp>

#include <algorithm>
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

base::Status RunCron(const base::Stop& stop, const Source& s, Time last, const Clock& clock,
                     const std::function<void(Time)>& onFire, const EmitFunc& emit) {
  auto cron = ParseCron(s.Cron);
  if (!cron) return base::Fail(cron.error());
  const std::string summary = "Scheduled run (" + s.Cron + ")";
  const Time now = clock.Now();
  const Time missed = cron->Next(now - std::chrono::milliseconds(scheduleCatchUpMs));
  Time fired{};
  if (missed != Time{} && missed <= now && missed > last) {
    Fire(missed, summary, "scheduled", onFire, emit);
    fired = missed;
  }
  for (;;) {
    // Never from before the last fire time: a wall clock set back during
    // the wait must not fire the same time twice.
    const Time next = cron->Next(std::max(clock.Now(), fired));
    if (next == Time{}) return base::Fail("cron expression never fires");
    if (!clock.Sleep(stop, next - clock.Now())) return base::Ok();
    Fire(next, summary, "scheduled", onFire, emit);
    fired = next;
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
