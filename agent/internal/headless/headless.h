// Package headless: computers that run the agent without the desktop
// application. This header is the set-up side: the install folder and the
// private toolchain folder, adding the Android emulator or the iPhone tools
// through the installer script (in the foreground or as a detached run), the
// per-component progress files, the agent's own background service and the
// keep-awake mode. The updaters are in update.h, the sleep inhibitor in
// awake.h.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::headless {

/// The content of a progress file ("<part>-setup.json").
struct Progress {
  bool running = false;
  std::string message;
  std::string error;  ///< left out of the file when empty; null reads as empty
};

/// The install folder: the folder of the running program (links resolved)
/// when install.sh lies in it; empty otherwise.
std::string Dir();
/// $XDG_DATA_HOME/quenlor/toolchain, else ~/.local/share/quenlor/toolchain.
std::string ToolchainDir();
/// Points ANDROID_USER_HOME and ANDROID_AVD_HOME at the toolchain's folders
/// when they are unset and the toolchain has an android-sdk folder.
void ApplyAndroidEnv();

/// "<cfg_dir>/<part>-setup.json".
std::string ProgressPath(std::string_view cfg_dir, std::string_view part);
/// Writes the record atomically (owner-only); failures are ignored.
void WriteProgress(const std::string& path, bool running, std::string_view message, std::string_view error);
/// The record of a progress file without an age check; an empty record when
/// the file is missing or unreadable.
Progress ReadProgress(const std::string& path);
/// Whether a set-up run of the part is under way: the file exists, is at
/// most two hours old, parses and says running.
bool ComponentRunning(std::string_view cfg_dir, std::string_view part);
/// ComponentRunning of "android" or "ios".
bool SetupRunning(std::string_view cfg_dir);

/// Starts the agent's own `setup <part> --progress <file>` detached, logging
/// to setup-<part>.log beside the configuration; returns once it started.
base::Status StartSetup(const std::string& cfg_path, std::string_view part);
/// Runs the installer script's "--add <part>" in the foreground, writing its
/// output to out, and adds the part's emulator entry to the configuration
/// when it is new. Gives whether an entry was added or replaced.
base::Result<bool> Setup(const base::Stop& stop, std::string_view part, const std::string& cfg_path,
                         const std::string& progress_path, std::ostream& out);

core::EmulatorEntry AndroidEntry(std::string_view emulator, std::string_view adb, std::string_view mirror_dir,
                                 std::string_view avd, int port, std::string_view cfg_dir);
core::EmulatorEntry IOSEntry(std::string_view iossim, std::string_view device, int port);

/// "<install folder>/restore-sleep-settings.sh" when it exists, else "".
std::string RestoreSleepScript();
/// Restarts the agent's background service (the systemd user unit
/// "quenlor"), so that the daemon reads the configuration again.
base::Status RestartService();

/// QUENLOR_HEADLESS is exactly "1".
bool Supervised();
/// "always", "working" or "off", exactly. The mode itself is kept by the
/// KeepAwake object (awake.h).
bool ValidAwakeMode(std::string_view mode);

}  // namespace quenlor::headless
