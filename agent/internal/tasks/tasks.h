// Package tasks: a process-wide registry of named, parameterised jobs. A job
// is asked for with a task argv: "@quenlor-task", the task's name and
// optionally its options as one JSON object. The task's handler builds a
// plan (a shell script or a program with arguments, plus environment
// entries) and Command turns it into what the caller starts. Depends only
// on pkg/base.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::tasks {

/// The first element of every task argv.
inline constexpr std::string_view kSentinel = "@quenlor-task";
/// What a terminal-wrapped task prints before its exit code and "__".
inline constexpr std::string_view kDoneMarker = "__QUENLOR_DONE_";

/// What a handler is asked to plan.
struct Request {
  std::string Name;  ///< the task name as sent
  std::string Opts;  ///< the options' JSON text; "{}" when none were sent
  std::string Dir;   ///< the folder the task runs in; may be empty
  bool Terminal = false;  ///< the plan runs in a terminal a person watches
};

/// A handler's answer: exactly one of Shell and Argv is non-empty.
struct Plan {
  std::string Shell;              ///< a script for sh
  std::vector<std::string> Argv;  ///< a program and its arguments
  std::vector<std::string> Env;   ///< "KEY=value" entries added to the child's environment
  std::string ExitFile;           ///< terminal only: the script writes its exit code here
};

using Handler = std::function<base::Result<Plan>(const Request&)>;

/// Adds a task. Names compare exactly. Registering a name twice is a
/// programming error: the process stops with "tasks: duplicate task <name>".
/// Thread-safe.
void Register(const std::string& name, Handler handler);

/// The registered names in ascending byte order.
std::vector<std::string> Names();

/// A task argv taken apart.
struct Parsed {
  std::string Name;
  std::string Opts;  ///< "{}" when no options were sent
};
/// Errors: "which task? (no task name sent)", "<name>: options aren't valid
/// JSON", "<name>: too many arguments (send choices as one JSON object)".
base::Result<Parsed> Parse(const std::vector<std::string>& argv);

/// Runs the named task's handler and checks its plan. Errors: "this
/// computer doesn't know the task \"<name>\" — update the Quenlor desktop
/// app", the handler's own error unchanged, "<name>: task returned no
/// command".
base::Result<Plan> Build(Request req);

/// What a caller starts: the program (looked up on the child's PATH by the
/// caller), its arguments and the environment entries to merge over the
/// child's environment; the caller runs it in `dir`.
struct Cmd {
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

/// Parse, then Build, then the plan as a command. Not a terminal: an argv
/// plan gives its first element and the rest with the plan's entries; a
/// shell plan gives "sh", "-c" and the script behind the common head. A
/// terminal: always "sh", "-c" and one script that exports the entries
/// itself and prints kDoneMarker, the exit code and "__" last; no entries.
base::Result<Cmd> Command(const std::vector<std::string>& argv, const std::string& dir, bool terminal);

/// Quotes s for sh: '...' with every ' written as '\''.
std::string ShQuote(std::string_view s);

}  // namespace quenlor::tasks
