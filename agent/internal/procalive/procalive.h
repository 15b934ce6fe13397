// Package procalive tells whether a process id still names a running process.
// It reads only the kernel's process table (kill with signal 0 and /proc) and
// depends on nothing but the base.
#pragma once

#include <cstdint>

namespace quenlor::procalive {

/// True when pid names a running process, including one of another user (the
/// kernel refusing the probe with EPERM means it exists). A zombie (ended, not
/// yet reaped) is not running. Ids of 0 or below, and ids beyond the pid
/// range, are never alive. Never fails: false when it cannot tell.
bool Alive(int64_t pid);

}  // namespace quenlor::procalive
