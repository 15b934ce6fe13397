// The Android emulator's entry for the agent: the start and stop command
// lines (the agent runs them through /bin/sh with QUENLOR_AVD set to the
// device it was asked for), the device name read back out of a stored start
// command, the declutter of preinstalled apps with its marker, and the AVD
// manager's create arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::emulators {

/// One emulator the agent may start: the desktop's record of an entry of
/// the "emulators" array of config.toml.
struct EmulatorEntry {
  std::string name, platform, stream_kind, start, stop;
  uint16_t stream_port = 0;
  bool operator==(const EmulatorEntry&) const = default;
};

/// The virtual device of the set-up and the mirror's port.
inline constexpr std::string_view kAvdName = "quenlor-avd";
inline constexpr uint16_t kStreamPort = 8000;
/// The marker in the configuration folder that turns the declutter off.
inline constexpr std::string_view kDeclutterOffMarker = "emulator-declutter-off";
/// The preinstalled apps the start script disables, blank-separated.
extern const char* const kDeclutterPackages;

/// "Android Emulator", "android", "ws-scrcpy", the port, and the start and
/// stop command lines for the programs, the mirror folder and the device.
/// node is the toolchain's Node program; config_dir holds the declutter
/// marker; log_dir the three log files (empty: the script makes a private
/// folder under the temporary folder at each start, else uses /dev/null).
struct ScriptPlaces {
  std::string emulator, adb, ws_scrcpy, node, config_dir, log_dir;
};
EmulatorEntry EmulatorScripts(const ScriptPlaces& places, std::string_view avd, uint16_t port);
/// The places of the toolchain and configuration folder of this computer.
ScriptPlaces DefaultScriptPlaces();

/// "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass
/// -EncodedCommand " and the script's UTF-16LE bytes (textutil::Utf16leBytes)
/// in Base64.
std::string EncodePowershellCommand(std::string_view script);
/// The device name in a stored start command: the shell default-value form
/// ${QUENLOR_AVD:-name}, or an encoded PowerShell command's
/// "$env:QUENLOR_AVD } else { '<name>'"; none when neither gives a name.
std::optional<std::string> AvdFromStartCommand(std::string_view command);

/// Deletes the marker (declutter on) or writes it empty (off).
base::Status SetEmulatorDeclutter(const std::string& config_dir, bool enabled);
/// True while the marker does not exist (links followed, as the start
/// script's test does).
bool EmulatorDeclutterOn(const std::string& config_dir);

/// create avd -n <name> -k <image> --device pixel --force
std::vector<std::string> AvdCreateArgs(std::string_view name, std::string_view image);

}  // namespace quenlor::desktop::emulators
