// Test fixture of the Android and Apple task tests: recording fakes of the
// build tools first on PATH, and a runner that starts a task's command under
// the real sh in the project folder. Every fake appends one record per call
// to a log: its name, its working folder, the build variables it was given
// and its arguments, each argument kept whole (blanks, quotes, newlines).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::tasks::testing {

/// One call of a fake.
struct Call {
  std::string tool, pwd, env;  ///< env: "K=V;" for the build variables that were set
  std::vector<std::string> args;
};

/// A task's run: its exit code, what it printed, the fakes' calls.
struct Run {
  int code = -1;
  std::string out;
  std::vector<Call> calls;
  /// The calls of one tool, in order.
  std::vector<Call> Of(std::string_view tool) const {
    std::vector<Call> got;
    for (const auto& c : calls) {
      if (c.tool == tool) got.push_back(c);
    }
    return got;
  }
};

// Appends the record; the separators (\036 between fields, \035 after the
// record) appear in no argument the tests send.
inline constexpr std::string_view kRecorder = R"SH(#!/bin/sh
{ printf '%s\036%s\036' "${0##*/}" "$PWD"
  for v in GRADLE_USER_HOME ANDROID_SERIAL ORG_GRADLE_PROJECT_reactNativeArchitectures RCT_METRO_PORT; do
    eval "x=\${$v-}"; [ -n "$x" ] && printf '%s=%s;' "$v" "$x"
  done
  for a in "$@"; do printf '\036%s' "$a"; done; printf '\035'; } >> "$FAKE_LOG"
)SH";

class ToolFakes {
 public:
  ToolFakes() {
    // What the tools answer is steered by FAKE_* variables of each run.
    Fake("adb", R"SH(case "$*" in
  "devices") printf 'List of devices attached\r\n%s' "$FAKE_ADB_DEVICES" ;;
  "devices -l") printf 'List of devices attached\n%s' "$FAKE_ADB_DEVICES_L" ;;
  *"getprop sys.boot_completed") printf '1\r\n' ;;
  *"emu avd name") printf '%s\r\nOK\r\n' "$FAKE_AVD" ;;
  *"getprop ro.product.cpu.abi") printf '%s\r\n' "$FAKE_ABI" ;;
  *"resolve-activity"*) printf 'priority=0 preferredOrder=0\r\n%s\r\n' "$FAKE_ACTIVITY" ;;
esac)SH");
    Fake("xcrun", R"SH(case "$*" in
  "simctl list devices booted") printf '== Devices ==\n%s' "$FAKE_BOOTED" ;;
esac)SH");
    Fake("xcodebuild", R"SH(for a in "$@"; do case "$a" in -configuration) ;; esac; done
cfg=Debug-iphonesimulator; case "$*" in *"-configuration Release"*) cfg=Release-iphoneos ;; esac
mkdir -p "build/quenlor/Build/Products/$cfg/Old.app" "build/quenlor/Build/Products/$cfg/My App.app"
touch -d '2001-01-01' "build/quenlor/Build/Products/$cfg/Old.app"
exit "${FAKE_XCODEBUILD_EXIT:-0}")SH");
    Fake("plutil",
         R"SH(case "$*" in *"My App.app/Info.plist") echo com.example.myapp ;; *) echo wrong.bundle ;; esac)SH");
    Fake("npx",
         R"SH(case "$*" in "expo prebuild -p android"*) mkdir -p android && cp "$FAKE_BIN/gradlew" android/ ;; esac
exit "${FAKE_NPX_EXIT:-0}")SH");
    Fake("npm", "mkdir -p node_modules; exit \"${FAKE_NPM_EXIT:-0}\"");
    Fake("pod", "");
    Fake("security",
         R"SH(case "$*" in "find-identity"*) printf '  1) 0A1B "Apple Development: Dev (QWERTY1234)"\n' ;; esac)SH");
    Fake("xdg-open", "");
    Fake("sleep", "");  // the waits' one-second rounds pass at once
    Fake("lsof", R"SH([ "${FAKE_BUSY_BELOW:-0}" -gt 0 ] || exit 1
port=$(printf '%s\n' "$@" | sed -n 's/^-iTCP:\([0-9]*\)$/\1/p'); [ "$port" -lt "$FAKE_BUSY_BELOW" ])SH");
    Fake("gradlew", R"SH(aab=app/build/outputs/bundle/release
case " $* " in *" :app:bundleRelease "*) [ -n "$FAKE_AAB" ] && mkdir -p "$aab" && touch "$aab/app-release.aab" ;; esac
exit "${FAKE_GRADLE_EXIT:-0}")SH");
  }

  const std::string& bin() const { return bin_.path(); }
  std::string gradlew() const { return bin_.Join("gradlew"); }

  /// Puts a copy of the Gradle wrapper fake at rel in the project.
  static void PutGradlew(const testsupport::TempDir& project, const std::string& rel, const std::string& from) {
    auto text = base::ReadFile(from);
    ASSERT_TRUE(text.has_value());
    std::string path = project.Write(rel, *text);
    chmod(path.c_str(), 0755);
  }

  /// Runs the task's command the way a terminal caller does (terminal true)
  /// or a background caller does, in dir, with the fakes first on PATH.
  Run RunTask(const std::vector<std::string>& argv, const std::string& dir,
              const std::map<std::string, std::string>& vars = {}, bool terminal = true) const {
    Run run;
    auto cmd = Command(argv, dir, terminal);
    EXPECT_TRUE(cmd.has_value()) << cmd.error().message();
    if (!cmd) return run;
    const std::string log = logs_.Join("calls-" + std::to_string(++runs_));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!base::HasPrefix(kv, "PATH=") && !base::HasPrefix(kv, "FAKE_")) env.push_back(kv);
    }
    env.push_back("PATH=" + bin() + ":" + base::Getenv("PATH"));
    env.push_back("FAKE_LOG=" + log);
    env.push_back("FAKE_BIN=" + bin());
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    for (const auto& kv : cmd->Env) env.push_back(kv);
    base::Command c;
    c.program = cmd->Program;
    c.args = cmd->Args;
    c.env = env;
    c.dir = dir;
    auto out = base::RunCapture(c, std::chrono::seconds(90));
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return run;
    run.code = out->status.code;
    run.out = out->out;
    auto text = base::ReadFile(log);
    if (text) {
      for (const auto& rec : base::Split(*text, '\035')) {
        if (rec.empty()) continue;
        auto f = base::Split(rec, '\036');
        Call call;
        call.tool = f.size() > 0 ? f[0] : "";
        call.pwd = f.size() > 1 ? f[1] : "";
        call.env = f.size() > 2 ? f[2] : "";
        if (f.size() > 3) call.args.assign(f.begin() + 3, f.end());
        run.calls.push_back(std::move(call));
      }
    }
    return run;
  }

 private:
  void Fake(const std::string& name, const std::string& behaviour) {
    std::string path = bin_.Write(name, std::string(kRecorder) + behaviour + "\n");
    chmod(path.c_str(), 0755);
  }

  testsupport::TempDir bin_, logs_;
  // Exit files go to a runtime folder of the test's own.
  testsupport::TempDir runtime_;
  testsupport::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
  mutable int runs_ = 0;
};

/// The argv of a task with its options.
inline std::vector<std::string> TaskArgv(const std::string& name, const std::string& opts = "") {
  if (opts.empty()) return {"@quenlor-task", name};
  return {"@quenlor-task", name, opts};
}

}  // namespace quenlor::tasks::testing
