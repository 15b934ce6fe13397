// Package appdetect answers, from the contents of a project folder alone,
// what kind of app the folder holds and how it is started: an Expo app, a
// bare React Native app, a native iOS app, a native Android app, or none of
// these; which app targets a repository holds; the command that starts a
// project's dev server; the store identifiers of its apps; which of its
// packages carry native code; and which project under a projects root builds
// an iOS app. It runs no command, writes nothing and keeps nothing: every
// answer is read afresh from the disk. It depends on base and safepath only.
//
/// All functions are stateless and safe to call from any number of threads;
/// none of them fails loudly: missing, unreadable, oversized or malformed
/// files count as absent, and so does anything but a regular file (a FIFO
/// or a device is never read, so nothing blocks). No file over
/// kMaxProjectFile is read.
///
/// Those that take `within` read only files that lie inside that folder (an
/// absolute path without links, such as realpath gives) once their links
/// are followed: a file whose link leads out of it counts as absent. With
/// an empty `within` links lead anywhere.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::appdetect {

/// The largest project file (package.json, app.json, an Xcode project, a
/// Gradle file) any detector reads.
inline constexpr size_t kMaxProjectFile = 4u << 20;

/// The app record of one folder.
struct Info {
  /// "expo", "react-native", "native-ios", "native-android" or "unknown".
  std::string Type = "unknown";
  bool IOS = false;      ///< the app has an iOS side that can be built or run
  bool Android = false;  ///< the app has an Android side that can be built or run
  bool Web = false;      ///< the app can be previewed in a browser (Expo only)
  /// The entry module relative to the app folder, without extension.
  std::string EntryPoint = "index";
  /// The subfolder, "/"-separated and relative to the folder given to
  /// Detect, that holds the app; empty when the folder itself does.
  std::string AppDir;
  /// Expo only: "src/app" or "app"; empty for every other kind.
  std::string RouterRoot;
  /// The name the root component is registered under.
  std::string ModuleName = "main";
  /// The runtime dependencies of package.json (name to version text);
  /// present only for "expo" and "react-native" when package.json parsed.
  std::optional<std::map<std::string, std::string>> Dependencies;
};

/// The usual app subfolders Detect looks into, in this order.
inline constexpr std::array<std::string_view, 9> kAppSubdirs = {
    "app", "mobile", "apps/mobile", "apps/app", "apps/native", "frontend", "client", "packages/app", "packages/mobile"};

/// The app of exactly this folder (AppDir empty). A missing folder is "unknown".
Info At(const std::string& folder, std::string_view within = {});

/// At of the folder; when that is "unknown", the At of the first of
/// kAppSubdirs that holds a package.json or an app.json and an app of a
/// known kind, with AppDir set; else the folder's own "unknown" record.
Info Detect(const std::string& folder, std::string_view within = {});

/// The Expo entry module from package.json's `main` and the merged
/// (development and runtime) dependency names.
std::string ExpoEntryPoint(std::string_view main, const std::map<std::string, std::string>& deps);

/// The iOS bundle identifier of the project of that kind, or "".
std::string IOSBundleID(const std::string& folder, std::string_view type, std::string_view within = {});
/// The Android application id of the project of that kind, or "".
std::string AndroidPackage(const std::string& folder, std::string_view type, std::string_view within = {});

// ---- dev commands and app targets ----

/// What starts a project's dev server.
struct DevCommand {
  std::string Command;  ///< run in the project folder; empty when none was found
  bool WebPreview = false;  ///< the command starts the web build of an Expo or React Native app
  /// With a web preview: the dependencies with native code and no web
  /// implementation, sorted; empty otherwise.
  std::vector<std::string> WebUnavailable;
};

/// The command that starts the project's dev server. host_provided names
/// modules the previewing host supplies itself (they never count as
/// unavailable on the web).
DevCommand DetectDevCommand(const std::string& folder, const std::set<std::string>& host_provided = {},
                            std::string_view within = {});

/// The names among deps (less host_provided) whose installed packages have
/// native code and no web implementation, sorted ascending.
std::vector<std::string> WebUnavailable(const std::string& folder, const std::vector<std::string>& deps,
                                        const std::set<std::string>& host_provided, std::string_view within = {});

/// One app target of a repository.
struct DirInfo {
  std::string Dir;         ///< relative to the repository, "/"-separated; empty for the repository itself
  appdetect::Info Info;    ///< At of the target folder
  std::string ConfigJSON;  ///< the target folder's own quenlor.json text
  std::string DevScript;   ///< "dev", "start" or ""
  bool HasIndexHTML = false;
};

/// The app targets of a repository.
struct Targets {
  std::string ConfigJSON;         ///< the repository's quenlor.json text ("" when missing or over 1 MiB)
  std::vector<DirInfo> Dirs;      ///< the repository first, then quenlor.json's targets, then the scan folders' children
  std::vector<std::string> ScanDirs;  ///< those of kTargetScanDirs that exist and can be listed
  Info Single;                    ///< Detect of the repository
};

/// The folders whose direct children count as the members of a monorepo.
inline constexpr std::array<std::string_view, 2> kTargetScanDirs = {"apps", "packages"};

Targets DetectTargets(const std::string& repo, std::string_view within = {});

// ---- native modules ----

/// The longest an import scan may run, and the largest source file it reads.
inline constexpr std::chrono::milliseconds kImportScanBudget{8000};
inline constexpr uint64_t kMaxImportScanFile = 4u << 20;
/// The error of an import scan that ran out of time.
inline constexpr std::string_view kScanBudgetText = "import scan took too long";

struct ScanOptions {
  bool Imports = false;  ///< also scan the app's sources for imports of the names
  bool Web = false;      ///< test each native package for a web implementation
  /// The import scan's time budget; a seam for tests, callers keep the default.
  std::chrono::milliseconds Budget = kImportScanBudget;
  /// The folder the packages' files must lie in (see `within` above).
  std::string Within{};
};

struct Module {
  std::string Name;
  bool Native = false;
  bool WebImpl = false;
};

struct ScanResult {
  std::vector<Module> Modules;        ///< one per given name, in order
  std::vector<std::string> Imported;  ///< the given names the sources import, in order
  bool ImportsScanned = false;        ///< the import scan ran and finished
};

ScanResult ScanModules(const std::string& folder, const std::vector<std::string>& names, const ScanOptions& opt);
/// Whether the installed package in this folder carries native code.
bool HasNativeCode(const std::string& package_dir, std::string_view within = {});
/// Whether the installed package in this folder has a web implementation.
bool HasWebImpl(const std::string& package_dir, std::string_view within = {});
/// The names that the project's own sources import, in the given order
/// (repeats kept); kScanBudgetText when the walk outlasts the budget.
base::Result<std::vector<std::string>> ImportedModules(const std::string& folder,
                                                       const std::vector<std::string>& names,
                                                       std::chrono::milliseconds budget);

// ---- iOS project lookup ----

struct IOSApp {
  std::string Project;  ///< a direct child of the projects root
  std::string Dir;      ///< the app folder inside it that builds the iOS app
  appdetect::Info Info;
};

/// The project under root whose iOS app uses the bundle identifier.
std::optional<IOSApp> FindIOSApp(const std::string& root, std::string_view bundle_id);
/// The bundle identifiers of the project's iOS apps, without repeats, in
/// first-seen order.
std::vector<std::string> IOSBundleIDs(const std::string& project);

}  // namespace quenlor::appdetect
