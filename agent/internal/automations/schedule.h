// The schedule watcher: fires a "schedule" source on its cron expression or
// its interval and emits one event per firing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "agent/internal/automations/clock.h"
#include "agent/internal/automations/records.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::automations {

/// Hands one event of a source to the engine, which handles it before
/// returning.
using EmitFunc = std::function<void(Event)>;

/// sec seconds, or def seconds when sec is 0 or less.
std::chrono::seconds everyOr(int64_t sec, int64_t def);

/// Runs the schedule of s until stop is raised (then it returns nothing).
/// A cron expression (which wins over EverySec) fires at its times, and
/// once at start for a time missed by at most 10 minutes that is later than
/// last; an interval (EverySec, 300 when 0 or less) fires one interval after
/// last, at once when that has passed, or one interval after the start when
/// last is Time{}, and then every interval after the previous event was
/// handled. Each firing calls onFire with its time (the scheduled time of a
/// cron schedule, the actual one of an interval) and then emits an event.
/// Fails with the parse error of a bad expression, or "cron expression
/// never fires". Every pause goes through clock.Sleep.
base::Status runSchedule(const base::Stop& stop, const Source& s, Time last, const Clock& clock,
                         const std::function<void(Time fire)>& onFire, const EmitFunc& emit);

}  // namespace quenlor::automations
