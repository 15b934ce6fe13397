// Starting the children of exec: posix_spawn (the daemon is large, and a
// fork would copy its page tables and could not run in a threaded process
// safely), each child the leader of a process group of its own so that a
// cancel ends everything it started.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::exec {

/// A program ready to start.
struct Cmd {
  std::string path;               ///< the resolved program (absolute or as LookPath gave it)
  std::vector<std::string> argv;  ///< argv[0] is the first argument as written
  std::vector<std::string> env;   ///< the whole environment
  std::string dir;                ///< working folder; empty keeps ours
};

/// Where the child's standard output and error go.
enum class Output { kPipes, kOneShared, kNull };

/// A started child. Kill and Wait may be called from any thread.
class Child {
 public:
  /// Starts cmd with a pipe on standard input (none: /dev/null when
  /// stdin_pipe is false) and the outputs as asked. The child starts with
  /// default signal dispositions, an empty signal mask and no descriptor of
  /// ours but its three streams. Errors: "chdir <dir>: <reason>",
  /// "fork/exec <path>: <reason>" and the pipe errors.
  static base::Result<std::shared_ptr<Child>> Start(const Cmd& cmd, bool stdin_pipe, Output out);
  ~Child();

  pid_t pid() const { return pid_; }
  /// Parent ends; -1 when there is none. Owned by the Child until taken.
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();

  /// SIGKILL to the child's whole group, unless the child was reaped (then
  /// its ids may belong to someone else and nothing is sent).
  void Kill();
  /// Waits for the child and reaps it: 0 on a clean exit, the exit code
  /// when it exited with one, -1 when a signal ended it or the wait failed.
  int Wait();
  /// The signal that ended the child; 0 when it exited or still runs.
  int signal();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  int code_ = -1;
  int sig_ = 0;
};

}  // namespace quenlor::exec
