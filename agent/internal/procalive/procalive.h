// Package procalive tells whether a process id still names a running process.
// It reads only the kernel's process table (kill with signal 0 and /proc) and
// depends on nothing but the base.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quenlor::procalive {

/// True when pid names a running process, including one of another user (the
/// kernel refusing the probe with EPERM means it exists). A zombie (ended, not
/// yet reaped) is not running. Ids of 0 or below, and ids beyond the pid
/// range, are never alive. Never fails: false when it cannot tell.
bool Alive(int64_t pid);

/// When the process started, to the resolution of the kernel's boot time
/// (whole seconds); nullopt when pid names no process or the kernel's
/// tables cannot be read. Together with the id it tells a process apart
/// from a later one that was given the same id.
std::optional<std::chrono::system_clock::time_point> StartTime(int64_t pid);

/// The process's start in clock ticks after boot (the kernel's own
/// stamp); nullopt as for StartTime.
std::optional<uint64_t> StartTicks(int64_t pid);

}  // namespace quenlor::procalive
