#include "agent/internal/androidwarm/androidwarm.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::androidwarm {
namespace {

using namespace std::chrono_literals;

// The starter app whose Android build is warmed. Its dependencies are the
// versions the marker records.
constexpr std::string_view kPackageJSON = R"({
  "name": "quenlor-android-warm",
  "version": "1.0.0",
  "private": true,
  "main": "node_modules/expo/AppEntry.js",
  "dependencies": {
    "expo": "~51.0.28",
    "react": "18.2.0",
    "react-native": "0.74.5"
  }
}
)";
constexpr std::string_view kAppJSON = R"({
  "expo": {
    "name": "quenlor-android-warm",
    "slug": "quenlor-android-warm",
    "android": { "package": "dev.quenlor.androidwarm" }
  }
}
)";
constexpr std::string_view kAppJS = R"(import { Text } from 'react-native';
export default function App() {
  return <Text>ready</Text>;
}
)";
constexpr std::string_view kVersions = R"({"expo":"~51.0.28","react":"18.2.0","react-native":"0.74.5","task":":app:dependencies"})";

void setEnv(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  for (auto& kv : env) {
    if (kv.compare(0, key.size() + 1, key + "=") == 0) {
      kv = key + "=" + value;
      return;
    }
  }
  env.push_back(key + "=" + value);
}

std::string getEnv(const std::vector<std::string>& env, const std::string& key) {
  std::string out;
  for (const auto& kv : env)
    if (kv.compare(0, key.size() + 1, key + "=") == 0) out = kv.substr(key.size() + 1);
  return out;
}

// Runs one tool to its end, its output to log_fd; stop ends it.
base::Status runTool(const base::Stop& stop, const std::vector<std::string>& env, const std::string& dir,
                     const std::string& program, std::vector<std::string> args, int log_fd) {
  base::Command c;
  c.program = program;
  c.args = std::move(args);
  c.env = env;
  c.dir = dir;
  c.out = log_fd >= 0 ? base::Stdio::Fd(log_fd) : base::Stdio::Null();
  c.err = c.out;
  auto p = base::Process::Start(c);
  if (!p) return base::Fail(p.error());
  while (true) {
    if (auto st = p->WaitFor(200ms)) {
      if (st->ok()) return base::Ok();
      return base::Fail(st->ToString());
    }
    if (stop.Raised()) {
      p->Terminate(5s);
      return base::Fail(base::Error("stopped").WithKind("canceled"));
    }
  }
}

}  // namespace

base::Result<bool> Run(const base::Stop& stop, std::vector<std::string> env, const std::string& work_dir, bool force,
                       const StepFn& step, int log_fd) {
  setEnv(env, "CI", "1");
  setEnv(env, "EXPO_NO_TELEMETRY", "1");
  setEnv(env, "EXPO_NO_GIT_STATUS", "1");
  std::string gradle_home = getEnv(env, "GRADLE_USER_HOME");
  if (gradle_home.empty() && !getEnv(env, "HOME").empty()) gradle_home = getEnv(env, "HOME") + "/.gradle";
  if (gradle_home.empty()) return base::Fail("no Gradle home");

  const std::string marker = base::JoinPath(gradle_home, kMarker);
  auto old = base::ReadFile(marker, 1u << 16);
  if (!force && old && base::TrimSpace(*old) == kVersions) return false;

  std::string tmpl = base::JoinPath(work_dir.empty() ? base::TempDir() : work_dir, "quenlor-android-warm-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return base::Fail(base::PathError("create", tmpl, errno));
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  for (auto [name, text] : {std::pair{"package.json", kPackageJSON}, {"app.json", kAppJSON}, {"App.js", kAppJS}}) {
    if (auto st = base::WriteFileAtomic(base::JoinPath(dir, name), text, 0644); !st) return base::Fail(st.error());
  }

  step("Getting the app parts Android builds use\u2026");
  if (auto st = runTool(stop, env, dir, "npm", {"install", "--no-audit", "--no-fund"}, log_fd); !st) {
    return base::Fail(st.error().Wrap("npm install"));
  }
  step("Preparing a sample Android project\u2026");
  if (auto st = runTool(stop, env, dir, "npx", {"expo", "prebuild", "--platform", "android", "--no-install"}, log_fd);
      !st) {
    return base::Fail(st.error().Wrap("expo prebuild"));
  }
  step("Downloading the Android build tool and libraries (about 1 GB, one time)\u2026");
  if (auto st = runTool(stop, env, base::JoinPath(dir, "android"), "./gradlew", {"--no-daemon", ":app:dependencies"},
                        log_fd);
      !st) {
    return base::Fail(st.error().Wrap("gradle"));
  }
  if (auto st = base::MkdirAll(gradle_home, 0755); !st) return base::Fail(st.error());
  if (auto st = base::WriteFileAtomic(marker, kVersions, 0644); !st) return base::Fail(st.error());
  return true;
}

}  // namespace quenlor::androidwarm
