// The emulator set-up operation outside a control channel: the install tool
// asks for the Android emulator's or the iOS Simulator's set-up status and
// starts a set-up through the same operation the phone's Emulators screen
// uses ("android_setup_status", "android_setup_start", "ios_setup_status",
// "ios_setup_start").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::ctl {

/// The set-up function of the install tool. The configuration folder is the
/// folder of notify_socket (none when it is empty: every op then fails with
/// "this computer's settings folder isn't available"); config_path is the
/// agent's config.toml (may be empty: no headless set-up can then start).
/// The function answers the op's JSON or its error and may be called from
/// many threads at once; a "start" returns once the set-up has started.
std::function<base::Result<std::string>(std::string_view op)> EmulatorSetup(std::string notify_socket,
                                                                             std::string config_path);

}  // namespace quenlor::ctl
