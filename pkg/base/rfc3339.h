// RFC 3339 times ("2026-12-21T13:50:44Z", "2026-12-21T13:50:44.123+01:00"):
// the one formatter and the one strict parser of the programs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::base {

/// The zone a time is written in.
enum class TimeZone { kUTC, kLocal };

/// Appends t in the zone with `digits` (0 to 9) digits of the second's
/// fraction, cut (not rounded). The offset is "Z" when it is zero, else
/// "+hh:mm" or "-hh:mm".
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t, TimeZone zone, int digits = 0);
std::string FormatRFC3339(std::chrono::system_clock::time_point t, TimeZone zone, int digits = 0);

/// Reads a time of exactly the form "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)",
/// "t" and "z" in lower case allowed. Every field must be in range for its
/// date (February 29 only in leap years), the offset at most 23:59, and a
/// fraction at least one digit (digits past the ninth are dropped). The
/// leap second 60 is refused: the clock has no place for it; so are times
/// the clock cannot hold (before 1678 or after 2261). Fails with "%q is not
/// an RFC 3339 time: " and what is wrong.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace quenlor::base
