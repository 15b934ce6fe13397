// The checklist of what building iPhone apps needs on this computer: seven
// rows from probes with the Xcode tools, Homebrew and the toolchain's tool
// detection. Off a Mac every probe fails to start, which the rows describe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/records/records.h"
#include "desktop/toolchain/installer.h"

namespace quenlor::desktop::toolchain {

/// One row: {"id", "label", "state", "detail", "action", "actionLabel"}
/// through records::ToJSON.
using SetupCheck = records::SetupCheck;

/// One paired iPhone.
struct IosDevice {
  std::string name;
  bool developer_mode = false;
};
/// The paired iOS devices of devicectl's JSON device list, in order.
std::vector<IosDevice> ParseDevicectlDevices(const std::string& json);
/// Whether simctl's runtime list holds an available iOS runtime.
bool HasIosRuntime(const std::string& json);

/// The probe runner (RunCheck by default; tests give stand-ins on PATH).
using CheckRunner = std::function<CheckResult(const std::string& program, const std::vector<std::string>& args)>;

/// What the checklist probes: the runner, the Xcode app's folder and the
/// toolchain's program folders for the lookups of brew and the iOS tools.
struct IosSetupProbes {
  CheckRunner run;  ///< RunCheck when empty
  std::string xcode_app = "/Applications/Xcode.app";
  std::optional<std::vector<std::string>> bin_dirs;  ///< DefaultToolchainBinDirs() when none
};

/// The seven rows, in order: xcode, xcode-setup, simulator, signing,
/// homebrew, ios-tools, iphone. Blocking (each probe at most 20 s).
std::vector<SetupCheck> DetectIosSetup(const CheckRunner& run = {});
std::vector<SetupCheck> DetectIosSetup(const IosSetupProbes& probes);

/// Opens the Xcode app on a Mac ("open -a Xcode") without waiting for it;
/// reap runs the job that collects the launcher once it ends. Anywhere else
/// no program is started. Whether it starts or not is not reported.
void OpenXcode(const std::function<void(std::function<void()>)>& reap);

}  // namespace quenlor::desktop::toolchain
