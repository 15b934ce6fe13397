// Package proctree runs a command so that cancelling it ends the command
// together with every process it started. The tree is the command's own
// process group: the command leads a new group, set before it runs any code
// of its own, so everything it starts belongs to the group unless it leaves
// it on purpose (setsid, setpgid).
//
// The tree stays reachable only while the command's own process runs. Once
// that process has ended (the "job" is closed), a cancel no longer reaches
// the group: descendants that outlive the command are left alone, as is a
// process that later reuses the group's id.
//
// Depends on the base's process runner only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace quenlor::proctree {

/// Once the command was cancelled or its own process has ended, waiting for
/// the process and its output streams takes at most this long; a process
/// still running then is killed and its streams are closed.
inline constexpr std::chrono::seconds kWaitDelay{3};

/// A prepared command.
struct Command {
  /// What to run. new_group is always set: the group is the tree.
  base::Command process;
  /// Cancels the command when raised. Optional: a fresh Stop is never raised.
  base::Stop stop;
  /// Take what the command prints on a stream set to base::Stdio::Pipe().
  /// Optional (empty drops the output). Called on the tree's own thread, one
  /// chunk at a time; must not block for long.
  std::function<void(std::string_view)> on_stdout, on_stderr;
};

/// A started command and its process tree. Move-only. One thread per Tree
/// reads the output streams and waits for the command's process.
///
/// Cancel (the stop signal being raised) sends SIGKILL to the whole group
/// while the command's own process runs, else to that process alone (which
/// then has ended, so nothing is killed). A cancelled command is reported as
/// it ended: usually `signal: killed` (code -1, signal SIGKILL), and
/// canceled() is true.
class Tree {
 public:
  /// Starts the command in a group of its own. Returns the start error only:
  /// `exec "<program>": ...`, or an error of kind "canceled" when the stop
  /// signal was already raised (nothing is started then).
  static base::Result<Tree> Start(Command cmd);

  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  /// A Tree destroyed while its command still runs cancels it first.
  ~Tree();

  pid_t pid() const;
  /// The parent end of a stdin pipe (base::Stdio::Pipe()), or -1. Owned by
  /// the Tree.
  int stdin_fd() const;
  void CloseStdin();

  /// Waits until the command's process has ended and its output streams are
  /// read to their end (or closed at the wait delay). Returns how the process
  /// ended; an error of kind "wait_delay" when it ended well but its streams
  /// were still held open (by a descendant) kWaitDelay after it ended. Later
  /// calls return the same answer.
  base::Result<base::ExitStatus> Wait();
  /// Whether the command was cancelled: its stop signal raised (or the Tree
  /// destroyed) since Start.
  bool canceled() const;

 private:
  struct State;
  explicit Tree(std::shared_ptr<State> s);
  void Release();
  std::shared_ptr<State> s_;
};

/// Start, then Wait: the start error or the wait's answer.
base::Result<base::ExitStatus> Run(Command cmd);

}  // namespace quenlor::proctree
