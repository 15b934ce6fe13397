// The emulator set-up operation outside a control channel: the install tool
// asks for the Android emulator's or the iOS Simulator's set-up status and
// starts a set-up through the same operation the phone's Emulators screen
// uses ("android_setup_status", "android_setup_start", "ios_setup_status",
// "ios_setup_start").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "pkg/base/error.h"

namespace quenlor::ctl {

/// What the emulator set-up asks of the computer; an empty function is the
/// real query (the home volume, the acceleration check, the hardware facts'
/// no-emulator flag, whether the machine is natively ARM64).
struct SetupProbes {
  std::function<base::Result<sysinfo::Disk>()> home_disk;
  std::function<std::optional<emulator::AccelFix>()> accel;
  std::function<bool()> no_emulator;
  std::function<bool()> native_arm64;
};

/// The set-up function of the install tool. The configuration folder is the
/// folder of notify_socket (none when it is empty: every op then fails with
/// "this computer's settings folder isn't available"); config_path is the
/// agent's config.toml (may be empty: no headless set-up can then start).
/// The function answers the op's JSON or its error and may be called from
/// many threads at once; a "start" returns once the set-up has started.
/// probes replace the real queries of the computer (tests).
std::function<base::Result<std::string>(std::string_view op)> EmulatorSetup(std::string notify_socket,
                                                                             std::string config_path,
                                                                             SetupProbes probes = {});

}  // namespace quenlor::ctl
