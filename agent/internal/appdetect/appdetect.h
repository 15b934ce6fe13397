// Package appdetect answers, from the contents of a project folder alone,
// what kind of app the folder holds: an Expo app, a bare React Native app, a
// native iOS app, a native Android app, or none of these. It runs no command,
// writes nothing and keeps nothing: every answer is read afresh from the
// disk. It depends on base only.
#pragma once

#include <string>

namespace quenlor::appdetect {

/// The app record of one folder.
struct Info {
  /// "expo", "react-native", "native-ios", "native-android" or "unknown".
  std::string Type = "unknown";
  bool IOS = false;      ///< the app has an iOS side that can be built or run
  bool Android = false;  ///< the app has an Android side that can be built or run
  bool Web = false;      ///< the app can be previewed in a browser (Expo only)
  /// The subfolder, "/"-separated and relative to the folder given to
  /// Detect, that holds the app; empty when the folder itself does.
  std::string AppDir;
};

/// The app of exactly this folder (AppDir empty). Never fails: a missing or
/// unreadable folder is "unknown".
Info At(const std::string& folder);

/// At of the folder; when that is "unknown", the first of the usual app
/// subfolders ("app", "mobile", "apps/mobile", "apps/app", "apps/native",
/// "frontend", "client", "packages/app", "packages/mobile") that holds a
/// package.json or an app.json and an app of a known kind, with AppDir set.
/// Never fails.
Info Detect(const std::string& folder);

}  // namespace quenlor::appdetect
