// The Android emulator set-up for the agent: the ws-scrcpy web mirror built
// with the toolchain's npm, the emulator package and system image installed
// through the SDK manager, the virtual device "quenlor-avd", the entry in
// the agent's config.toml and the agent's restart; the page's emu_setup and
// emu_os_download tasks; and the checks the first-launch set-up shares.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/emulators/progress.h"
#include "desktop/emulators/scripts.h"
#include "desktop/toolchain/installer.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::emulators {

/// The system image the virtual device's config.ini names when it is not
/// the expected one for the processor; none when it is, or none is named.
std::optional<std::string> AvdImageMismatch(bool arm64);
/// The package's folder (its id's pieces as path components) exists in the SDK.
bool SdkPackageInstalled(const std::string& sdk, const std::string& id);
/// Writes build.config.override.json, drops node-pty from package.json's
/// dependencies (rewritten sorted, indented by two) and deletes package-lock.json.
base::Status PrepareWsScrcpy(const std::string& mirror);
/// The toolchain's npm program (node/bin/npm).
std::string NpmCmdPath();
/// The virtual device's config.ini in the toolchain's android-user/avd.
std::string AvdConfigPath(const std::string& avd);

/// Thread-safe; every set-up and install is a blocking call of its own.
class Emulators {
 public:
  struct Deps {
    /// The installer: its install lock, downloads, hosts and events.
    toolchain::Installer* installer = nullptr;
    /// Stops the agent now and starts it again a second later.
    std::function<void()> restart_agent;
    /// The desktop configuration folder (the declutter marker).
    std::function<std::string()> config_dir;
    /// Pauses (the 3 s before npm's second try); ends early at the stop.
    /// Empty: a plain sleep.
    std::function<void(std::chrono::milliseconds)> pause;
    /// A line for the application's log. Empty: standard error, with
    /// "[emulators] " in front.
    std::function<void(const std::string&)> log;
  };
  explicit Emulators(Deps deps);

  /// The page's emu_setup (the caller counts it as a desktop job from the
  /// moment it queues it): "android" runs
  /// SetupAndroidEmulator, "ios" and others fail; then the final event for
  /// the platform. Blocking.
  void EmuSetupTask(const std::string& platform);
  /// The whole Android set-up under the install lock; once the installer's
  /// stop is raised no further step begins ("the application is closing").
  /// Blocking.
  base::Status SetupAndroidEmulator();
  /// The page's emu_os_download (counted by the caller as emu_setup is): "android"
  /// installs the image; then the final event. Blocking.
  void OsDownloadTask(const std::string& platform, const std::string& id);
  /// The image through the SDK manager, then a virtual device for it. No lock.
  base::Status InstallOsImage(const std::string& id);

  const EmitFn& emit() const;

 private:
  void Log(const std::string& line) const;

  Deps deps_;
};

}  // namespace quenlor::desktop::emulators
