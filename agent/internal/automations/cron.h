// Five-field cron expressions (minute hour day-of-month month day-of-week,
// or one of the aliases "@yearly", "@monthly", "@weekly", "@daily",
// "@hourly"...) parsed into bit sets, and the next time one fires in the
// process's local time zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

#include "agent/internal/automations/clock.h"
#include "pkg/base/error.h"

namespace quenlor::automations {

/// A parsed cron expression: a set of allowed values per field (bit n set
/// means value n is allowed) and whether the day fields were written as
/// "*" or "*/step", which decides how the two day fields combine.
class Cron {
 public:
  /// Parses an expression (case-insensitive, blanks around it ignored).
  /// Errors are the sentences the user reads, such as
  /// "minute: \"60\" out of range 0-59" or
  /// "cron needs 5 fields (minute hour day month weekday), got 4".
  static base::Result<Cron> Parse(std::string_view expr);

  /// The first whole minute strictly after t at which the expression fires,
  /// read in the local time zone; Time{} when none comes within five years.
  ///
  /// Across clock changes: wall-clock minutes that the clock skips when it
  /// springs forward fire at the first minute after the gap (once, however
  /// many of them the expression names). In the hour that repeats when it
  /// falls back, an expression that allows every hour keeps its pace in
  /// elapsed time through both passes, while one for particular hours fires
  /// in the first pass only.
  Time Next(Time t) const;

  /// Whether the date of local (tm_mday, tm_wday) passes the day rule: both
  /// day fields must match when either was written with a star, otherwise
  /// either one suffices.
  bool dayMatches(const std::tm& local) const;

  bool operator==(const Cron&) const = default;

  uint64_t min = 0;    ///< minutes 0-59
  uint64_t hour = 0;   ///< hours 0-23
  uint64_t dom = 0;    ///< days of the month 1-31
  uint64_t month = 0;  ///< months 1-12
  uint64_t dow = 0;    ///< days of the week, Sunday 0 (bit 7 also set for "7")
  bool domStar = false;
  bool dowStar = false;

 private:
  bool matchesWall(const std::tm& wall) const;
};

inline base::Result<Cron> ParseCron(std::string_view expr) { return Cron::Parse(expr); }

}  // namespace quenlor::automations
