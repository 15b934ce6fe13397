// The Android package tasks (apk-build, apk-status, apk-save-to-downloads,
// apk-reveal-saved, play-bundle), the cloud gate in front of Android builds,
// and the simulator builds and device installs (sim-build, device-install,
// device-install-status). The handlers and the script builders are declared
// here so that their tests can reach them; callers go through Command.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

/// A plan running a script (with an exit file for a terminal).
inline Plan ShellPlan(std::string script, std::string exitFile = "") {
  Plan p;
  p.Shell = std::move(script);
  p.ExitFile = std::move(exitFile);
  return p;
}
/// A plan running a program with its arguments.
inline Plan ArgvPlan(std::vector<std::string> argv) {
  Plan p;
  p.Argv = std::move(argv);
  return p;
}

// ---------------------------------------------------------------------------
// Android packages

/// The refusal for a project without an Android app.
inline constexpr std::string_view kNotAndroid = "This project doesn\u2019t target Android.";

struct AndroidApp {
  std::string kind;    ///< "expo", "react-native" or "native-android"
  std::string appDir;  ///< the app's folder in the project, "/"-separated; empty at the top
};
/// The project's Android app; "which project? (no project folder)" or
/// kNotAndroid.
base::Result<AndroidApp> androidApp(const std::string& project);
/// The script run inside the app folder ("cd <dir> || exit 1; " in front).
std::string inAppDir(const std::string& appDir, const std::string& script);

/// The newest built APK below root (outputs/apk/{release,debug}/*.apk),
/// relative to root with "/"; empty when there is none.
std::string findAPK(const std::string& root);
/// Whether a source file below root is newer than the APK.
bool sourceNewerThan(const std::string& root, const struct stat& apk);
/// "QUENLOR_APK_STATUS:" then "none" or "<path>|<mtime>|<0 or 1>".
std::string apkStatusLine(const std::string& project);
/// ~/Downloads/<project folder name, made safe>.apk.
base::Result<std::string> savedAPKPath(const std::string& project);

std::string apkBuildScript(const std::string& kind);
std::string playBundleScript(const std::string& kind);
/// The script run while holding the lease of the signing folder `folder`
/// (settings.h, PlaySigningHook), which it removes at its end when no other
/// build holds it; `home` is the Gradle home inside it. Where flock is
/// missing (or under a Windows shell) the script runs without the lease and
/// the folder stays.
std::string leasedScript(const std::string& folder, const std::string& home, const std::string& script);
/// The program and arguments that show the saved APK in the file manager.
std::vector<std::string> revealArgv(const std::string& path);

/// The script behind the cloud computer's preparation: the space check's
/// (s.AndroidCheck) refusal as the error, else its note and the cloud
/// image's Android tools script (s.CloudAndroidTools) in front of the script.
base::Result<std::string> cloudAndroidGate(const Settings& s, const std::string& project, bool release,
                                           const std::string& script);

// ---------------------------------------------------------------------------
// Simulator builds and device installs

/// Options of "sim-build".
struct SimBuildOpts {
  std::string Platform;  ///< "ios" or "android"
  std::string SimUDID;   ///< the iOS simulator; honoured only when it is a UUID
};

/// Options of "device-install".
struct DeviceInstallOpts {
  std::string Platform;
  std::string DeviceID;  ///< the Apple device id or the adb serial
  bool Clean = false;    ///< rebuild the native dependencies from scratch
  std::string TeamID;    ///< the Apple Team ID for signing; empty finds one
};

/// Shell fragments pasted into the scripts.
extern const std::string ResolveUDID;      ///< waits for a booted iOS simulator; sets UDID
extern const std::string ResolveSerial;    ///< waits for a booted Android emulator; sets SERIAL
extern const std::string FreePort;         ///< the first free port from 8082 (8200 at most); sets PORT
extern const std::string TeamResolveAuto;  ///< finds a signing team; sets TEAM; never fails
/// The busy test of the port in PORT, as a shell condition.
extern const std::string PortInUse;

/// The build-and-run script of a kind on a platform; empty when that kind
/// has none there.
std::string SimBuildScript(const std::string& kind, const std::string& platform);
/// The build-install-launch script for a phone; empty when the kind has
/// none on the platform.
std::string DeviceInstallScript(const std::string& kind, const std::string& platform, const DeviceInstallOpts& o);
/// Where the terminal wrap leaves the exit code of a phone's last install:
/// "quenlor-install-<id, runs of other than letters and digits as _>.done"
/// in the private runtime folder.
base::Result<std::string> DeviceInstallExitFile(std::string_view deviceID);
/// A fragment that sets QENDEV to the phone's model as adb names it, else
/// to the serial; it never fails.
std::string AndroidDeviceName(std::string_view serial);
/// "native-ios" and "native-android" as the platform builds them.
std::string NativeTypeFor(const std::string& kind, const std::string& platform);

base::Result<Plan> simBuild(const Request& req);
base::Result<Plan> deviceInstall(const Request& req);
base::Result<Plan> deviceInstallStatus(const Request& req);

}  // namespace quenlor::tasks
