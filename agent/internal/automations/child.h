// The child processes of automations (periodic commands, supervised
// commands, line scripts and the mail watcher): their command line, the
// bounded buffer their output goes into, the tail of that output shown in
// events, and one runner that starts a child in a process group of its own
// and hands its output to the caller on the caller's thread.
//
// A child never outlives its run: at a stop, at its time limit or when the
// caller says so, its group gets SIGTERM, a short grace and SIGKILL; and
// when the child's own process ends, whatever it left running in its group
// is killed before the child is reaped (so the group id is still ours).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace quenlor::automations {

/// Keeps the first max bytes written to it and drops the rest. A write
/// never fails and always counts as whole, so a chatty child is never held
/// up by a full buffer.
class limitedBuf {
 public:
  explicit limitedBuf(size_t max) : max_(max) {}
  /// Appends what still fits; returns p.size().
  size_t Write(std::string_view p);
  const std::string& str() const { return b_; }

 private:
  std::string b_;
  size_t max_;
};

/// s without white space at its ends; when that is longer than n bytes,
/// "…" and its last n bytes or fewer, starting at a character.
std::string tailString(std::string_view s, size_t n);

/// The command line of an automation's shell command: /bin/sh -c command.
std::vector<std::string> shellArgv(const std::string& command);

/// A child ready to run.
struct ChildCmd {
  std::string program;            ///< path, or a name looked up on env's PATH
  std::vector<std::string> args;  ///< the arguments after argv[0]
  std::vector<std::string> env;   ///< the whole environment
  std::string dir;                ///< working folder; empty keeps ours
};

/// The child for argv (not empty) with the whole environment env, through
/// the POSIX shell layer: a "sh -c" script travels in the environment
/// rather than on the command line. Other programs run as given.
ChildCmd newCmd(const std::vector<std::string>& argv, std::vector<std::string> env);

/// Takes one chunk of a child's output; false ends the child (its group
/// is terminated and the rest of its output is read and dropped).
using ChildSink = std::function<bool(std::string_view chunk)>;

struct ChildOptions {
  /// Ends the child when raised. Required.
  base::Stop stop;
  /// Ends the child once it has run this long; zero or less: no limit.
  std::chrono::nanoseconds timeout{0};
  /// Standard output; standard error too when err is empty (both then share
  /// one pipe and arrive in the order they were written). Empty drops it.
  ChildSink out;
  /// Standard error on a pipe of its own when set.
  ChildSink err;
  /// Called on the running thread once the child has started.
  std::function<void(pid_t pid)> started;
};

/// How a run ended.
struct ChildEnd {
  base::ExitStatus status;
  bool stopped = false;   ///< the stop signal ended it
  bool timedOut = false;  ///< the time limit ended it
  bool refused = false;   ///< a sink ended it
};

/// Starts the child (standard input /dev/null) and runs it to its end on
/// this thread, calling the sinks as output arrives. Fails only when the
/// child can't be started (`exec "<program>": ...`, `chdir <dir>: ...`);
/// a stop that was raised before the start starts nothing and ends as
/// stopped.
base::Result<ChildEnd> runChild(const ChildCmd& cmd, const ChildOptions& opts);

}  // namespace quenlor::automations
