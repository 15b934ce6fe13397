// Package androidwarm downloads, once and ahead of time, the Android build
// tool and the libraries that a first Android build of an Expo app needs: it
// builds a throw-away copy of the "pinball" starter app far enough for
// Gradle to fetch them, and leaves a marker in the Gradle home naming the
// Expo and React Native versions it warmed, so that later runs return at
// once. It depends on base, starters and gradleinit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::androidwarm {

/// The marker file in the Gradle home.
inline constexpr std::string_view kMarker = "quenlor-warm.json";
/// The Gradle init script written into the temporary project.
inline constexpr std::string_view kInitScriptName = "quenlor-warm.gradle";

struct Options {
  /// The environment of every child process ("NAME=value"). Required.
  std::vector<std::string> Env;
  /// Where the temporary project is made; empty means the system's
  /// temporary folder.
  std::string WorkRoot;
  /// Do the work even when the marker matches.
  bool Force = false;
  /// Told each step's message before the step; may be empty.
  std::function<void(std::string_view)> Step;
  /// Receives the child processes' output; -1 discards it. Not owned.
  int LogFd = -1;
};

/// What the marker file records.
struct Marker {
  std::string Starter;
  std::string Expo;
  std::string ReactNative;
  bool operator==(const Marker&) const = default;
};

/// Runs the warm-up: true when it ran to its end, false when the marker
/// already matched (and Force is off). Raising stop kills the running child,
/// whose failure ends the run. The temporary project is removed on every
/// way out. Errors: "no Gradle home", "npm install: ...", "expo prebuild:
/// ...", "gradle: ..." (a failing child's error ends with the last 15 lines
/// of its output), "<tool> isn't installed (Node.js comes with Quenlor's
/// tools)", or the underlying error.
base::Result<bool> Run(const base::Stop& stop, const Options& opts);

/// Whether the marker file parses and names exactly `want`.
bool IsWarm(const std::string& marker_path, const Marker& want);

/// The marker for a package.json: "pinball" with its "expo" and
/// "react-native" dependency versions (empty when missing).
Marker MarkerFor(std::string_view package_json);

/// The program on the search path of env (base::EnvPath: the first entry
/// named exactly PATH, the one the tools it starts read too): the first
/// executable file of that name.
base::Result<std::string> LookPath(const std::vector<std::string>& env, std::string_view name);

/// The text of a failing child's output that its error carries: carriage
/// returns removed, white space trimmed, the last 15 lines.
std::string TailText(std::string_view output);

}  // namespace quenlor::androidwarm
