// The store task area: project scaffolding ("scaffold") and store copies
// ("store-copy"), with the settings their scripts use.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

/// The exit file name of a scaffold run: ".quenlor-scaffold-" + run id + ".exit".
std::string ScaffoldExitName(std::string_view runID);

/// The ready-made Expo project of a managed cloud computer's image.
inline constexpr std::string_view kExpoImageTemplateDir = "/opt/quenlor/prebuilt-deps/expo-default";

/// Where the Gradle wrapper files come from: the base address under which
/// "/gradle/wrapper/gradle-wrapper.jar", "/gradlew" and "/gradlew.bat" lie,
/// and the published SHA-256 (hex) of that gradle-wrapper.jar. A jar whose
/// digest differs is deleted and fails the script.
struct GradleWrapperSource {
  std::string base;
  std::string sha256;
};
/// The Gradle project's repository at tag v8.7.0 on its public raw-file host.
GradleWrapperSource DefaultGradleWrapperSource();
/// Replaces the source (tests serve the files from a loopback stand-in).
void SetGradleWrapperSource(GradleWrapperSource src);
/// Replaces the ready-made Expo folder (tests); empty restores the default.
void SetExpoImageTemplateDir(std::string dir);

/// The script of the scaffold task for its options JSON (as the handler
/// builds it), or the refusal.
base::Result<std::string> ScaffoldScript(const Request& req);

void RegisterScaffoldTask();
void RegisterStoreCopyTask();

}  // namespace quenlor::tasks
