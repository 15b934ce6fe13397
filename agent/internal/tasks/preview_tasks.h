// The preview task area inside the package: the native and web previews of
// a phone app (Metro for Expo Go or a development build, Expo Go itself,
// the web preview in the desktop's phone frame) and the Mac player preview.
// Only the area's own files and their tests include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/tasks/preview_assets.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/error.h"

namespace quenlor::tasks {

/// The port as decimal text when it lies in 1024..65535, else "<task>: pick
/// a port between 1024 and 65535 (got <port>)".
base::Result<std::string> previewPort(std::string_view task, int64_t port);

/// Where a native preview serves and which phone it is for.
struct previewTarget {
  int64_t Port = 0;
  std::string Platform;  ///< "ios" or "android" when given
  std::string Device;    ///< the simulator's or device's identifier
  /// The port text, or the option's error. Without a platform the port is
  /// enough unless a device is needed.
  base::Result<std::string> check(std::string_view task, bool deviceNeeded) const;
};

/// A project's preview kind.
struct previewApp {
  std::string Kind = "other";  ///< "expo-go", "dev-build" or "other"
  int64_t SDK = 0;             ///< the Expo SDK's major version; 0 when unknown
  /// {"kind":...,"sdk":...}, sdk left out when 0.
  std::string JSON() const;
};
/// What package.json (and the installed expo package) of `dir` say.
previewApp projectApp(const std::string& dir);

/// The verify tool script through the settings' locator, or
/// ErrScriptMissing.
base::Result<std::string> verifyScript(const Settings& s);

base::Result<Plan> previewCompat(const Request& r);
base::Result<Plan> previewNativeProbe(const Request& r);
base::Result<Plan> previewNativeFindServer(const Request& r);
base::Result<Plan> previewNativeServer(const Request& r);
base::Result<Plan> previewExpoGoOpen(const Request& r);
base::Result<Plan> previewWebServer(const Request& r);

// The Mac player preview.

/// Whether this computer counts as a Mac for the Mac preview: s.Mac when
/// set, else the platform the program was built for.
bool runsOnMac(const Settings& s);

/// $HOME (else the password database's home)/Library/Caches/quenlor/native-preview.
base::Result<std::string> macPreviewCache();
/// The Mac player's files carried in the program and their fingerprint.
struct macPlayerFiles {
  AssetMap files;
  std::string hash;
};
base::Result<macPlayerFiles> macPlayer();
/// "<task>: family must be phone or pad" unless family is one of them.
base::Status macFamily(std::string_view task, const std::string& family);
/// The build script run in the project folder: finds or builds the preview
/// build of `family` with the player files of folder "player-<ph>" in `cache`.
std::string macBuildScript(const std::string& cache, const std::string& ph, const std::string& family, bool check);

/// The options of preview-mac-player.
struct macPlayerOpts {
  std::string Family, Fingerprint, Scheme;
  int64_t Port = 0, MetroPort = 0;
  double Width = 0, Height = 0;
  std::vector<double> Insets;  ///< top, left, bottom, right
};
/// The start script of a checked build: runs the build of `o` made with the
/// player files "player-<ph>" of `cache` in the player.
std::string macPlayerScript(const std::string& cache, const std::string& ph, const macPlayerOpts& o);

base::Result<Plan> previewMacBuild(const Request& r);
base::Result<Plan> previewMacPlayer(const Request& r);

}  // namespace quenlor::tasks
