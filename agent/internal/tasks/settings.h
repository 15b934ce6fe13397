// The settings and hooks that task handlers read: one record, filled by the
// daemon's start-up and held by the Tasks object (tasks.h) that builds every
// plan. Tests fill their own record. Depends only on pkg/base.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/tasks/chat_tasks.h"
#include "pkg/base/error.h"

namespace quenlor::tasks {

/// Prepares the Play upload key and gives the Gradle user home folder that
/// holds the signing settings (empty when there is none) or an error.
///
/// When the home's parent is a signing folder (its name begins with
/// kSigningFolderPrefix and it holds the lock file kSigningLease), the
/// "play-bundle" script holds a shared flock on that file while it runs,
/// first removing the marker kSigningPending, and at its end removes the
/// whole folder if it can then lock the file exclusively without waiting.
/// Whoever else removes such a folder does so only while holding that
/// exclusive lock. (The publishing package makes these folders.)
using PlaySigningHook = std::function<base::Result<std::string>()>;
inline constexpr std::string_view kSigningFolderPrefix = "quenlor-publish-";
inline constexpr std::string_view kSigningLease = "lease";
inline constexpr std::string_view kSigningPending = "build-pending";

/// Gives the path of the verify tool script (empty when it is not found).
using VerifyLocator = std::function<std::string()>;

/// The space check in front of an Android build on a managed cloud computer:
/// the note to print first (empty for none) or the refusal.
using CloudAndroidCheck = std::function<base::Result<std::string>(const std::string& project, bool release)>;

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

/// The ready-made Expo project of a managed cloud computer's image.
inline constexpr std::string_view kExpoImageTemplateDir = "/opt/quenlor/prebuilt-deps/expo-default";
/// The Android tools script of a managed cloud computer's image.
inline constexpr std::string_view kCloudAndroidTools = "/usr/local/lib/quenlor/android-tools.sh";

/// What the handlers read. Every field is optional; an empty one means what
/// its comment says.
struct Settings {
  /// The folder of the task helper scripts (beside the assistant bridge
  /// scripts); empty: every helper script is missing (ErrScriptMissing).
  std::string ScriptDir;
  /// The service's API base address; store copies come only from it.
  std::string ControlAPI;
  /// Set only when publishing is turned on; empty: "play-bundle" is refused.
  PlaySigningHook PlaySigning;
  /// Finds the verify tool script; empty: the script is missing.
  VerifyLocator Verify;
  /// Prepares a desk chat's files; empty: "chat-desk" is refused.
  DeskChatSetupFunc DeskChatSetup;
  /// The agent guide the chat tasks give the Claude program; empty: none.
  ChatGuideFunc ChatGuide;
  /// Where the scaffold's Gradle wrapper comes from (tests serve it from a
  /// loopback stand-in).
  GradleWrapperSource GradleWrapper = DefaultGradleWrapperSource();
  /// The ready-made Expo folder; empty: kExpoImageTemplateDir.
  std::string ExpoImageTemplateDir;
  /// The cloud image's Android tools script, run first on a managed computer.
  std::string CloudAndroidTools = std::string(kCloudAndroidTools);
  /// The cloud gate's space check; empty: cloudplan::AndroidCheck with the
  /// plan unknown. The daemon's checks its plan record.
  CloudAndroidCheck AndroidCheck;
  /// Whether this computer counts as a Mac for the Mac preview; nullopt:
  /// the platform the program was built for.
  std::optional<bool> Mac;
};

}  // namespace quenlor::tasks
