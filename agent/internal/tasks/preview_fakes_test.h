// Test fixture of the preview tasks: recording fakes first on PATH, a home
// folder of the test's own, and runs of a task's command (or of a script)
// under the real sh. Every fake appends one record per call: its name, its
// working folder, a few variables it was given and its arguments, each
// argument kept whole (blanks, quotes, newlines).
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
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::tasks::testing {

struct Call {
  std::string tool, pwd, env;  ///< env: "K=V;" for the variables that were set
  std::vector<std::string> args;
};

struct Run {
  int code = -1;
  std::string out, err;
  std::vector<Call> calls;
  std::vector<Call> Of(std::string_view tool) const {
    std::vector<Call> got;
    for (const auto& c : calls) {
      if (c.tool == tool) got.push_back(c);
    }
    return got;
  }
  /// The lines of the output that begin with prefix.
  std::vector<std::string> Lines(std::string_view prefix) const {
    std::vector<std::string> got;
    for (const auto& l : base::Split(out, '\n')) {
      if (base::HasPrefix(l, prefix)) got.push_back(l);
    }
    return got;
  }
};

inline constexpr std::string_view kRecord = R"SH(#!/bin/sh
{ printf '%s\036%s\036' "${0##*/}" "$PWD"
  for v in CI BROWSER EXPO_NO_TELEMETRY QUENLOR_FRAME_PREVIEW EXPO_OVERRIDE_METRO_CONFIG; do
    eval "x=\${$v-}"; [ -n "$x" ] && printf '%s=%s;' "$v" "$x"
  done
  for a in "$@"; do printf '\036%s' "$a"; done; printf '\035'; } >> "$FAKE_LOG"
)SH";

class Fakes {
 public:
  Fakes() { base::MkdirAll(home_.path()); }

  /// A fake `name` first on PATH that records its call, then runs body.
  void Tool(const std::string& name, const std::string& body = "") const {
    std::string path = bin_.Write(name, std::string(kRecord) + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  void Remove(const std::string& name) const { ::unlink(bin_.Join(name).c_str()); }

  const std::string& home() const { return home_.path(); }
  const std::string& bin() const { return bin_.path(); }

  /// Runs sh -c script in dir with the fakes first on PATH, HOME the
  /// fixture's home, no QUENLOR_ variables but the given ones.
  Run Script(const std::string& script, const std::string& dir, const std::map<std::string, std::string>& vars = {},
             std::vector<std::string> extraEnv = {}) const {
    return Start("sh", {"-c", script}, dir, vars, std::move(extraEnv));
  }

  /// Runs the task's command as a terminal or background caller would.
  Run Task(const std::string& name, const std::string& opts, const std::string& dir,
           const std::map<std::string, std::string>& vars = {}, bool terminal = false) const {
    auto cmd = Command({"@quenlor-task", name, opts}, dir, terminal);
    EXPECT_TRUE(cmd.has_value()) << cmd.error().message();
    if (!cmd) return {};
    return Start(cmd->Program, cmd->Args, dir, vars, cmd->Env);
  }

 private:
  Run Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::map<std::string, std::string>& vars, std::vector<std::string> extraEnv) const {
    Run run;
    const std::string log = logs_.Join("calls-" + std::to_string(++runs_));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (base::HasPrefix(kv, "PATH=") || base::HasPrefix(kv, "FAKE_") || base::HasPrefix(kv, "QUENLOR_") ||
          base::HasPrefix(kv, "HOME=") || base::HasPrefix(kv, "CI=") || base::HasPrefix(kv, "ANDROID_")) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("PATH=" + bin() + ":/usr/bin:/bin");
    env.push_back("HOME=" + home());
    env.push_back("FAKE_LOG=" + log);
    env.push_back("FAKE_BIN=" + bin());
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    for (auto& kv : extraEnv) env.push_back(std::move(kv));
    base::Command c;
    c.program = program;
    c.args = args;
    c.env = env;
    c.dir = dir;
    auto out = base::RunCapture(c, std::chrono::seconds(120));
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return run;
    run.code = out->status.code;
    run.out = out->out;
    run.err = out->err;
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

  testsupport::TempDir bin_, logs_, home_;
  mutable int runs_ = 0;
};

/// A folder name that a script must carry as one literal word.
inline const std::string kHostile = "my 'app' $(touch pwned) \"q\" `x`\nline two";

}  // namespace quenlor::tasks::testing
