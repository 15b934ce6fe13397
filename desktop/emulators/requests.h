// The agent's requests for an Android emulator or an iPhone simulator set-up
// ("msg=android_setup_requested", "msg=ios_setup_requested"): each runs
// once at a time, installs what it needs, reports to the page and writes
// its progress to "<part>-setup.json" in the configuration folder, where the
// agent reads it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/emulators/emulators.h"
#include "desktop/toolchain/installer.h"

namespace quenlor::desktop::emulators {

/// Writes {"running", "message", "error"} to "<part>-setup.json" in
/// config_dir (atomically); a failure is ignored.
void WriteSetupProgress(const std::string& config_dir, std::string_view part, bool running, std::string_view message,
                        const std::optional<std::string>& error);

class SetupRequests {
 public:
  struct Deps {
    toolchain::Installer* installer = nullptr;
    Emulators* emulators = nullptr;
    std::function<std::string()> config_dir;
  };
  explicit SetupRequests(Deps deps);

  /// Java, the Android SDK, then the emulator set-up. Blocking; a request
  /// while one runs ends at once.
  void HandleAndroidSetupRequest();
  /// CocoaPods, XcodeGen and idb, then the simulator step. Blocking; a
  /// request while one runs ends at once.
  void HandleIosSetupRequest();

 private:
  Deps deps_;
  std::atomic<bool> android_running_{false};
  std::atomic<bool> ios_running_{false};
};

}  // namespace quenlor::desktop::emulators
