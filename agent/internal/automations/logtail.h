// The log-file source: follows a text file that another program appends to
// and emits one event for every new line that matches a pattern. It reads
// only what is written after it starts, survives the file being truncated
// (copytruncate) or replaced by a new file of the same name (rename and
// create), and gives up when the path has been missing for a while.
#pragma once

#include <chrono>

#include "agent/internal/automations/clock.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/automations/schedule.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::automations {

/// The read buffer, and the most of an unfinished line that is kept.
inline constexpr size_t logReadMax = 65536;
/// Polls at which the path may be missing in a row before the follower ends.
inline constexpr int logMissingMax = 300;

/// Follows s.Path from its current end, examining the path every poll
/// (through clock.Sleep), and emits {Summary, Text, Data {"line","path"}}
/// for each new line that s.Regex (RE2, found anywhere in the line) matches,
/// in file order. Returns nothing when stop is raised; fails with the
/// pattern's compile error, "can't open log: ..." when the file can't be
/// opened at the start, or "log file PATH is missing" after more than
/// logMissingMax polls without the path.
base::Status tailLog(const base::Stop& stop, const Source& s, const EmitFunc& emit, std::chrono::nanoseconds poll,
                     const Clock& clock);

}  // namespace quenlor::automations
