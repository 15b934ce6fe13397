// The platform layer: where this operating system keeps things, and the
// names the service and the phone use for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::base {

/// Operating system and processor names in the form the service knows.
inline constexpr const char* kOS = "linux";
inline constexpr const char* kArch = "amd64";
/// The processor architecture as the kernel names it (`uname -m`), for texts
/// that people read, such as the desktop's diagnostics report.
inline constexpr const char* kMachine = "x86_64";

/// $XDG_CONFIG_HOME, else ~/.config; an error when neither can be found.
Result<std::string> UserConfigDir();
/// $XDG_DATA_HOME, else ~/.local/share.
Result<std::string> UserDataDir();
/// $XDG_STATE_HOME, else ~/.local/state.
Result<std::string> UserStateDir();
/// $HOME, else the password database's entry; an error when unknown.
Result<std::string> HomeDir();
/// The user's login name: $USER, else the name the user database gives
/// this process's user; empty when neither tells.
std::string UserName();
/// $TMPDIR, else /tmp.
std::string TempDir();

/// The private per-user runtime folder: $XDG_RUNTIME_DIR/quenlor, else
/// /tmp/quenlor-<uid>. Created 0700 when missing and checked to be a real
/// folder owned by this user and closed to others; an error otherwise.
Result<std::string> PrivateRuntimeDir();

/// The path of the running program, symbolic links resolved.
Result<std::string> ExecutablePath();

/// Raises the process's soft limit on open descriptors to its hard limit, so
/// that a daemon with many clients does not run out at the customary 1024.
/// Returns the soft limit in force afterwards (0 when it cannot be read);
/// a limit that cannot be raised stays as it was.
uint64_t RaiseOpenFileLimit();

/// Names the calling thread as ps, top, /proc and debuggers show it; the
/// system keeps the first 15 bytes. A new thread starts with the name of the
/// thread that made it.
void SetThreadName(std::string_view name);

/// Whether a session bus can be reached without GLib launching one: one
/// named in $DBUS_SESSION_BUS_ADDRESS, or the user's bus socket in
/// $XDG_RUNTIME_DIR, which GLib finds by itself (a program started by a coding
/// assistant often lacks the first but has the second). Without either GLib
/// would try to launch a bus, which no headless process wants.
bool HaveSessionBus();

}  // namespace quenlor::base
