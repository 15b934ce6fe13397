// Test fixture of the helper and chat task tests: recording fakes first on
// PATH, and a runner that starts a task's command under the real sh the way
// a terminal or background caller does. Every fake appends one record per
// call to a log: its name, the watched variables it was given (unset ones
// left out) and its arguments, each kept whole.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::tasks::testing {

/// The variables every fake reports when they are set.
inline const std::vector<std::string> kWatched = {
    "CLAUDECODE",          "CLAUDE_CODE_ENTRYPOINT",      "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ID", "CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_EXECPATH", "CLAUDE_PID",
    "QUENLOR_DESK_ALLOWED", "QUENLOR_CHAT_ID", "WITH_QUOTE"};

struct Call {
  std::string tool;
  std::map<std::string, std::string> env;  ///< the watched variables that were set
  std::vector<std::string> args;
};

struct Run {
  int code = -1;
  std::string out;
  std::vector<Call> calls;
  std::vector<Call> Of(std::string_view tool) const {
    std::vector<Call> got;
    for (const auto& c : calls) {
      if (c.tool == tool) got.push_back(c);
    }
    return got;
  }
};

class Fakes {
 public:
  /// Adds (or replaces) the fake `name` in the fake folder; `behaviour` runs
  /// after the record is written.
  std::string Add(const std::string& name, const std::string& behaviour = "") const { return AddAt(bin_.Join(name), behaviour); }

  /// A fake at any path (its folders are made).
  std::string AddAt(const std::string& path, const std::string& behaviour) const {
    std::string vars;
    for (const auto& v : kWatched) vars += " " + v;
    const std::string text = "#!/bin/sh\n{ printf '%s' \"${0##*/}\"\n  for v in" + vars +
                             "; do eval \"s=\\${$v+1} x=\\${$v-}\"; [ -n \"$s\" ] && printf '\\036%s=%s' \"$v\" \"$x\"; "
                             "done\n  printf '\\037'\n  for a in \"$@\"; do printf '\\036%s' \"$a\"; done; printf "
                             "'\\035'; } >> '" +
                             log_.Join("calls") + "'\n" + behaviour + "\n";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  const std::string& bin() const { return bin_.path(); }

  /// Runs the task's command in dir with the fakes first on PATH, the given
  /// variables over our environment, then the command's own entries.
  Run RunTask(const std::vector<std::string>& argv, const std::string& dir, bool terminal,
              const std::map<std::string, std::string>& vars = {}) const {
    Run run;
    auto cmd = Command(argv, dir, terminal);
    EXPECT_TRUE(cmd.has_value()) << cmd.error().message();
    if (!cmd) return run;
    (void)base::WriteFileAtomic(log_.Join("calls"), "");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "PATH" || vars.count(key)) continue;
      env.push_back(kv);
    }
    env.push_back("PATH=" + bin() + ":/usr/bin:/bin");
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    for (const auto& kv : cmd->Env) env.push_back(kv);
    base::Command c;
    c.program = cmd->Program;
    c.args = cmd->Args;
    c.env = env;
    c.dir = dir;
    auto out = base::RunCapture(c, std::chrono::seconds(60));
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return run;
    run.code = out->status.code;
    run.out = out->out;
    auto text = base::ReadFile(log_.Join("calls"));
    if (!text) return run;
    for (const auto& rec : base::Split(*text, '\035')) {
      if (rec.empty()) continue;
      const size_t mid = rec.find('\037');
      Call call;
      auto head = base::Split(rec.substr(0, mid), '\036');
      call.tool = head[0];
      for (size_t i = 1; i < head.size(); ++i) {
        const size_t eq = head[i].find('=');
        call.env[head[i].substr(0, eq)] = head[i].substr(eq + 1);
      }
      auto args = base::Split(rec.substr(mid + 1), '\036');
      if (args.size() > 1) call.args.assign(args.begin() + 1, args.end());
      run.calls.push_back(std::move(call));
    }
    return run;
  }

 private:
  testsupport::TempDir bin_, log_;
};

inline std::vector<std::string> TaskArgv(const std::string& name, const std::string& opts = "") {
  if (opts.empty()) return {"@quenlor-task", name};
  return {"@quenlor-task", name, opts};
}

/// The error text of the task's command, or "" when it built.
inline std::string CommandError(const std::string& name, const std::string& opts, const std::string& dir = "") {
  auto cmd = Command(TaskArgv(name, opts), dir, false);
  return cmd ? "" : cmd.error().message();
}

}  // namespace quenlor::tasks::testing
