// Package gradleinit keeps the agent's Gradle init script in the user's
// Gradle home. The script pins the CMake version named in
// QUENLOR_ANDROID_CMAKE for Android builds the agent starts on Windows, and
// does nothing in any other build. Depends only on pkg/base.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::gradleinit {

/// The script's file name inside <Gradle home>/init.d.
inline constexpr std::string_view kScriptName = "quenlor-windows-cmake.gradle";

/// The script's fixed text.
extern const std::string_view kScript;

/// The Gradle user home for a child environment of "NAME=value" entries: the
/// last GRADLE_USER_HOME entry with a non-empty value, else our own
/// GRADLE_USER_HOME when set, else <home>/.gradle; "" when the home folder is
/// unknown.
std::string Home(const std::vector<std::string>& env);

/// The path of the script file in the Gradle home.
std::string ScriptPath(std::string_view gradle_home);

/// Makes the script file in gradle_home hold exactly kScript. An unchanged
/// file is not touched; otherwise init.d is created (0755) and the script is
/// written to a temporary file (0644) renamed over it. An empty gradle_home
/// does nothing. Fails with the file system's error.
base::Status Ensure(std::string_view gradle_home);

}  // namespace quenlor::gradleinit
