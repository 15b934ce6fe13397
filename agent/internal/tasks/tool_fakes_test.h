// Test fixture of the Android and Apple task tests: recording fakes of the
// build tools (see recording_fakes_test.h), steered by FAKE_* variables of
// each run, with a runtime folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent/internal/tasks/recording_fakes_test.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks::testing {

class ToolFakes : public RecordingFakes {
 public:
  ToolFakes()
      : RecordingFakes(
            {"GRADLE_USER_HOME", "ANDROID_SERIAL", "ORG_GRADLE_PROJECT_reactNativeArchitectures", "RCT_METRO_PORT"}) {
    // What the tools answer is steered by FAKE_* variables of each run.
    Add("adb", R"SH(case "$*" in
  "devices") printf 'List of devices attached\r\n%s' "$FAKE_ADB_DEVICES" ;;
  "devices -l") printf 'List of devices attached\n%s' "$FAKE_ADB_DEVICES_L" ;;
  *"getprop sys.boot_completed") printf '1\r\n' ;;
  *"emu avd name") printf '%s\r\nOK\r\n' "$FAKE_AVD" ;;
  *"getprop ro.product.cpu.abi") printf '%s\r\n' "$FAKE_ABI" ;;
  *"resolve-activity"*) printf 'priority=0 preferredOrder=0\r\n%s\r\n' "$FAKE_ACTIVITY" ;;
esac)SH");
    Add("xcrun", R"SH(case "$*" in
  "simctl list devices booted") printf '== Devices ==\n%s' "$FAKE_BOOTED" ;;
esac)SH");
    Add("xcodebuild", R"SH(for a in "$@"; do case "$a" in -configuration) ;; esac; done
cfg=Debug-iphonesimulator; case "$*" in *"-configuration Release"*) cfg=Release-iphoneos ;; esac
mkdir -p "build/quenlor/Build/Products/$cfg/Old.app" "build/quenlor/Build/Products/$cfg/My App.app"
touch -d '2001-01-01' "build/quenlor/Build/Products/$cfg/Old.app"
exit "${FAKE_XCODEBUILD_EXIT:-0}")SH");
    Add("plutil",
         R"SH(case "$*" in *"My App.app/Info.plist") echo com.example.myapp ;; *) echo wrong.bundle ;; esac)SH");
    Add("npx",
         R"SH(case "$*" in "expo prebuild -p android"*) mkdir -p android && cp "$FAKE_BIN/gradlew" android/ ;; esac
exit "${FAKE_NPX_EXIT:-0}")SH");
    Add("npm", "mkdir -p node_modules; exit \"${FAKE_NPM_EXIT:-0}\"");
    Add("pod", "");
    Add("security",
         R"SH(case "$*" in "find-identity"*) printf '  1) 0A1B "Apple Development: Dev (QWERTY1234)"\n' ;; esac)SH");
    Add("xdg-open", "");
    Add("sleep", "");  // the waits' one-second rounds pass at once
    Add("lsof", R"SH([ "${FAKE_BUSY_BELOW:-0}" -gt 0 ] || exit 1
port=$(printf '%s\n' "$@" | sed -n 's/^-iTCP:\([0-9]*\)$/\1/p'); [ "$port" -lt "$FAKE_BUSY_BELOW" ])SH");
    Add("gradlew", R"SH(aab=app/build/outputs/bundle/release
case " $* " in *" :app:bundleRelease "*) [ -n "$FAKE_AAB" ] && mkdir -p "$aab" && touch "$aab/app-release.aab" ;; esac
exit "${FAKE_GRADLE_EXIT:-0}")SH");
  }

  std::string gradlew() const { return bin() + "/gradlew"; }

  /// Puts a copy of the Gradle wrapper fake at rel in the project.
  static void PutGradlew(const testsupport::TempDir& project, const std::string& rel, const std::string& from) {
    auto text = base::ReadFile(from);
    ASSERT_TRUE(text.has_value());
    std::string path = project.Write(rel, *text);
    chmod(path.c_str(), 0755);
  }

 private:
  // Exit files go to a runtime folder of the test's own.
  testsupport::TempDir runtime_;
  testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
};

}  // namespace quenlor::tasks::testing
