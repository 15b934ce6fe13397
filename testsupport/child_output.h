// Test helpers: what a real child process started with a given environment
// prints, to check that it sees what the code under test meant it to.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

/// The standard output, blanks trimmed, of program (looked up on the PATH of
/// env as any start does) run with args and the whole environment env; when
/// it cannot be run or takes more than 20 seconds, "failed: <error>".
inline std::string ChildOutput(const std::string& program, std::vector<std::string> args,
                               std::vector<std::string> env) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  auto run = base::RunCapture(cmd, std::chrono::seconds(20));
  if (!run) return "failed: " + run.error().message();
  return std::string(base::TrimSpace(run->out));
}

/// The PATH that a shell and printenv started with env see, in that order.
/// Of a key given twice a shell keeps the last entry and printenv prints
/// every one (a program's getenv reads the first), so either shows when
/// env gives PATH more than once.
inline std::vector<std::string> PathsChildrenSee(const std::vector<std::string>& env) {
  return {ChildOutput("/bin/sh", {"-c", "printf '%s' \"$PATH\""}, env), ChildOutput("/usr/bin/printenv", {"PATH"}, env)};
}

}  // namespace quenlor::testsupport
