// Short texts of the automations: the one-line summary of an event, the cut
// of notification titles and bodies, and points in time as people read them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/internal/automations/clock.h"

namespace quenlor::automations {

/// The text on one line: runs of white space (Unicode's included) become
/// one blank, none at either end. Longer than 200 bytes, it keeps at most
/// 199 bytes, cut before a character, followed by "…".
std::string oneLine(std::string_view s);

/// s when it is at most max bytes (max >= 1); otherwise at most max - 1 of
/// its bytes, cut before a character, followed by "…".
std::string clip(std::string_view s, size_t max);

/// RFC 3339 in whole seconds with the local offset ("Z" when it is zero),
/// such as 2025-03-04T09:00:00+01:00.
std::string formatPointInTime(Time t);

}  // namespace quenlor::automations
