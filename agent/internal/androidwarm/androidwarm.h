// Package androidwarm downloads once what a first Android build needs: it
// installs a small starter Expo app's packages, prebuilds its Android
// project and runs a Gradle task that fetches the build tool and libraries
// into the user's Gradle home. A marker file in the Gradle home records the
// versions it warmed, so a second run with the same versions does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::androidwarm {

/// The marker file in the Gradle home.
inline constexpr std::string_view kMarker = "quenlor-warm.json";

/// Reports one step's text for the user.
using StepFn = std::function<void(std::string_view)>;

/// Runs the warm-up with the environment `env` ("KEY=value", the whole
/// environment of the tools; CI=1, EXPO_NO_TELEMETRY=1 and
/// EXPO_NO_GIT_STATUS=1 are added), in a new temporary folder under
/// `work_dir` (the system's temporary folder when empty; removed
/// afterwards). The tools' output goes to log_fd. True when it ran, false
/// when the marker already names these versions and force is off. Errors:
/// "no Gradle home", "npm install: ...", "expo prebuild: ...", "gradle: ...".
base::Result<bool> Run(const base::Stop& stop, std::vector<std::string> env, const std::string& work_dir, bool force,
                       const StepFn& step, int log_fd);

}  // namespace quenlor::androidwarm
