// Shared test fixture of the task tests: recording fakes first on PATH, and
// runs of a task's command (or of any program) under the real sh the way a
// terminal or background caller starts it. Every fake appends one record per
// call to the run's log: its name, its working folder, the watched variables
// that were set (empty ones too) and its arguments, each kept whole (blanks,
// quotes, newlines). Each suite adds its own fakes on top.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::tasks::testing {

/// Variables by name.
using Env = std::map<std::string, std::string>;

/// One call of a fake.
struct Call {
  std::string tool, pwd;
  Env env;  ///< the watched variables that were set
  std::vector<std::string> args;
};

/// A run: its exit code, what it printed, the fakes' calls.
struct Run {
  int code = -1;
  std::string out, err;
  std::vector<Call> calls;
  /// The calls of one tool, in order.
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

/// The head of every fake: appends its record to "$FAKE_LOG". Fields are
/// split by \036, the variables end at \037 and the record at \035; none of
/// these appears in anything the tests send.
inline std::string Recorder(const std::vector<std::string>& watched) {
  std::string vars;
  for (const auto& v : watched) vars += " " + v;
  return "#!/bin/sh\n"
         "{ printf '%s\\036%s' \"${0##*/}\" \"$PWD\"\n"
         "  for v in" + vars + "; do\n"
         "    eval \"s=\\${$v+1} x=\\${$v-}\"; [ -n \"$s\" ] && printf '\\036%s=%s' \"$v\" \"$x\"\n"
         "  done\n"
         "  printf '\\037'\n"
         "  for a in \"$@\"; do printf '\\036%s' \"$a\"; done; printf '\\035'; } >> \"$FAKE_LOG\"\n";
}

/// The calls recorded in a log, in order.
inline std::vector<Call> ReadCalls(const std::string& log) {
  std::vector<Call> calls;
  auto text = base::ReadFile(log);
  if (!text) return calls;
  for (const auto& rec : base::Split(*text, '\035')) {
    if (rec.empty()) continue;
    const size_t mid = rec.find('\037');
    auto head = base::Split(rec.substr(0, mid), '\036');
    Call call;
    call.tool = head.size() > 0 ? head[0] : "";
    call.pwd = head.size() > 1 ? head[1] : "";
    for (size_t i = 2; i < head.size(); ++i) {
      const size_t eq = head[i].find('=');
      call.env[head[i].substr(0, eq)] = eq == std::string::npos ? "" : head[i].substr(eq + 1);
    }
    if (mid != std::string::npos) {
      auto args = base::Split(rec.substr(mid + 1), '\036');
      if (args.size() > 1) call.args.assign(args.begin() + 1, args.end());
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

/// A folder of recording fakes and the runner that puts it first on PATH.
class RecordingFakes {
 public:
  /// watched: the variables each fake records when set; dropped: prefixes of
  /// entries of our own environment that the runs don't inherit (PATH and
  /// FAKE_ ones never pass, nor those the run sets itself).
  explicit RecordingFakes(std::vector<std::string> watched, std::vector<std::string> dropped = {})
      : watched_(std::move(watched)), dropped_(std::move(dropped)) {}

  /// Adds (or replaces) the fake `name` in the fake folder; `behaviour` runs
  /// after the record is written.
  std::string Add(const std::string& name, const std::string& behaviour = "") const {
    return AddAt(bin_.Join(name), behaviour);
  }

  /// A fake at any path (its folders are made).
  std::string AddAt(const std::string& path, const std::string& behaviour) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(base::WriteFileAtomic(path, Recorder(watched_) + behaviour + "\n"));
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void Remove(const std::string& name) const { ::unlink(bin_.Join(name).c_str()); }

  const std::string& bin() const { return bin_.path(); }

  /// The tasks whose commands RunTask runs: default settings unless a test
  /// puts its own object here.
  std::shared_ptr<const Tasks> tasks = std::make_shared<const Tasks>();

  /// Runs the task's command the way a terminal caller does (terminal true)
  /// or a background caller does, in dir.
  Run RunTask(const std::vector<std::string>& argv, const std::string& dir,
              const std::map<std::string, std::string>& vars = {}, bool terminal = true) const {
    auto cmd = tasks->Command(argv, dir, terminal);
    EXPECT_TRUE(cmd.has_value()) << cmd.error().message();
    if (!cmd) return {};
    return Start(cmd->Program, cmd->Args, dir, vars, cmd->Env);
  }

  /// Runs program in dir with the fakes first on PATH, the given variables
  /// over our environment, then extraEnv.
  Run Start(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            const std::map<std::string, std::string>& vars = {}, std::vector<std::string> extraEnv = {}) const {
    Run run;
    const std::string log = logs_.Join("calls-" + std::to_string(++runs_));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const std::string key = kv.substr(0, kv.find('='));
      if (key == "PATH" || base::HasPrefix(key, "FAKE_") || vars.count(key) || Dropped(kv)) continue;
      env.push_back(kv);
    }
    env.push_back("PATH=" + bin() + ":/usr/bin:/bin");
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
    run.calls = ReadCalls(log);
    return run;
  }

 private:
  bool Dropped(const std::string& kv) const {
    for (const auto& p : dropped_) {
      if (base::HasPrefix(kv, p)) return true;
    }
    return false;
  }

  std::vector<std::string> watched_, dropped_;
  testsupport::TempDir bin_, logs_;
  mutable int runs_ = 0;
};

/// The argv of a task with its options.
inline std::vector<std::string> TaskArgv(const std::string& name, const std::string& opts = "") {
  if (opts.empty()) return {"@quenlor-task", name};
  return {"@quenlor-task", name, opts};
}

/// The error text of the task's command from t, or "" when it built.
inline std::string CommandError(const Tasks& t, const std::string& name, const std::string& opts,
                                const std::string& dir = "") {
  auto cmd = t.Command(TaskArgv(name, opts), dir, false);
  return cmd ? "" : cmd.error().message();
}

/// A file's text, or "" when it can't be read.
inline std::string Slurp(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : "";
}

}  // namespace quenlor::tasks::testing
