// Child processes: start a program in a process group of its own, talk to it
// through pipes, signal its whole group, wait for it with or without a time
// limit, and run a program to its end capturing what it prints.
//
// The child always starts clean: default signal dispositions, an empty
// signal mask (the daemon blocks SIGINT, SIGTERM and SIGHUP in every
// thread), and no file descriptor of ours but the three standard streams it
// was given.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::base {

/// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // for kFd: not owned, must stay open until Start returns

  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Pipe() { return {Kind::kPipe, -1}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
};

/// A program to start.
struct Command {
  /// Required. A name without '/' is looked up on PATH (the PATH of env when
  /// env is given and has one, else ours); a relative path with '/' is taken
  /// from dir.
  std::string program;
  /// The arguments after argv[0] (which is program).
  std::vector<std::string> args;
  /// The whole environment as "KEY=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  /// Working folder; empty keeps ours.
  std::string dir;
  /// When 0 or more, the child starts in the folder this descriptor holds
  /// (the very folder a caller checked, whatever is renamed into its path
  /// since); dir then only names it in errors. The caller keeps it open
  /// until Start returns.
  int dir_fd = -1;
  /// When 0 or more, a ruleset from WriteConfinement (confine.h) that the
  /// child and everything it starts are held to from before exec on. The
  /// caller keeps it open until Start returns.
  int write_confinement = -1;
  /// The standard streams; /dev/null unless set.
  Stdio in, out, err;
  /// When 0 or more, this descriptor becomes the child's fd 3 (kPassedFd),
  /// the one descriptor beyond the standard streams that it inherits. The
  /// caller keeps it open until Start returns.
  int pass_fd = -1;
  /// Start the child as the leader of a new process group, so that Signal
  /// reaches it and everything it starts.
  bool new_group = true;
  /// Kill the child (SIGKILL) when the thread that started it ends (Linux
  /// ties PR_SET_PDEATHSIG to the creating thread, not the process); start
  /// such children from a thread that lives as long as they should.
  bool die_with_parent = false;
};

/// The child's number of Command::pass_fd.
inline constexpr int kPassedFd = 3;

/// How a process ended.
struct ExitStatus {
  int code = -1;    ///< the exit code; -1 when signalled or unknown
  int signal = 0;   ///< the signal that ended it; 0 when it exited
  bool core_dumped = false;

  bool ok() const { return code == 0; }
  /// "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string ToString() const;
};

/// A started child. Move-only; owns the parent ends of its pipes (closed on
/// destruction). Signal, TryWait, Wait, WaitFor and Terminate may be called
/// from different threads at once.
///
/// The child is reaped exactly once, by whichever wait sees it end first;
/// later waits return the same status. Signals are sent only while the child
/// is not yet reaped, so a reused pid or group id is never hit. Destroying a
/// Process that was not waited for reaps it when it has ended and otherwise
/// leaves it running.
class Process {
 public:
  enum class Stream { kIn, kOut, kErr };

  /// Starts the command. Fails with `exec "<program>": <reason>` (kind "exec") when
  /// the program cannot be found or run and `chdir <dir>: <reason>` when the
  /// folder cannot be entered; a failed start leaves no fd and no zombie.
  static Result<Process> Start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const;
  /// The child's process group id, or 0 when it shares ours (new_group false).
  pid_t pgid() const;
  /// A pidfd on the child (readable once it has ended), or -1 when the kernel
  /// offers none. Owned by the Process.
  int pidfd() const;

  /// The parent end of a stream set to Stdio::Pipe, or -1. Owned by the Process.
  int fd(Stream s) const;
  /// Hands the pipe end to the caller, who must close it; -1 when none.
  int TakeFd(Stream s);
  /// Closes the pipe end now (closing kIn gives the child end-of-file).
  void CloseFd(Stream s);

  /// Sends sig to the child's group when it has its own, else to the child.
  /// An error of kind "done" once the child has been reaped.
  Status Signal(int sig);
  /// Sends sig to the child alone, never to its group.
  Status SignalProcess(int sig);

  /// The status when the child has ended (reaping it), else nullopt.
  std::optional<ExitStatus> TryWait();
  /// Waits for the child to end and reaps it.
  Result<ExitStatus> Wait();
  /// Waits at most d; nullopt when the child still runs.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds d);
  /// Ends the child's tree: SIGTERM to the group, up to grace for the child
  /// to end, SIGKILL to the group (ending what is left of the tree even when
  /// the child itself obeyed), then reaps the child.
  ExitStatus Terminate(std::chrono::nanoseconds grace);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> s);
  /// True once the child has ended (or was reaped); does not reap it.
  bool WaitEnded(std::chrono::nanoseconds d);
  std::unique_ptr<State> s_;
};

/// What RunCapture saw.
struct Output {
  ExitStatus status;
  std::string out, err;
  /// True when a stream printed more than max_output and was cut (at a UTF-8
  /// character boundary); the rest was read and dropped.
  bool truncated = false;
};

/// Runs the command to its end with its stdout and stderr captured (cmd.out
/// and cmd.err are replaced by pipes; a stdin pipe is closed at once). Both
/// streams are read together, so a child filling either never blocks. A
/// timeout of zero or less means none. On timeout or when stop is raised the
/// child's group is killed and reaped, and the result is an error of kind
/// "timeout" (`"<program>" timed out after 1s`) or "canceled"
/// (`"<program>" canceled`). A non-zero exit is not an error: see status.
Result<Output> RunCapture(Command cmd, std::chrono::nanoseconds timeout, const Stop* stop = nullptr,
                          size_t max_output = 16u << 20);

/// How RunCapture runs a command; the defaults are those of the call above.
struct CaptureOptions {
  /// Zero or less: no time limit.
  std::chrono::nanoseconds timeout{0};
  const Stop* stop = nullptr;
  size_t max_output = 16u << 20;
  /// Written to the child's standard input, which then ends; when empty,
  /// cmd.in is kept. It goes through a socket, so a child that stops reading
  /// early costs neither side a SIGPIPE; what it did not read is dropped.
  std::string_view input;
  /// Stops reading once the program itself has ended, even when something
  /// it started and left running still holds its output open (a daemon, an
  /// ssh connection kept for reuse); what was written by then is kept.
  /// Without a pidfd the output is read to its end as usual.
  bool until_exit = false;
  /// Sends standard error into the pipe of standard output, so that out
  /// holds both in the order they were written and err stays empty.
  bool merge_stderr = false;
  /// Leaves standard output where cmd.out sends it (a file, say) instead of
  /// capturing it: out stays empty and only standard error is read. The
  /// caller keeps a descriptor given in cmd.out open until RunCapture
  /// returns. merge_stderr wins over it.
  bool keep_out = false;
  /// When set and the time limit or the stop ends the run, receives what was
  /// read until then, with the status of the killed child.
  Output* partial = nullptr;
};

/// RunCapture with every option.
Result<Output> RunCapture(Command cmd, const CaptureOptions& opts);

/// This process's environment as "KEY=value" entries, sorted by key, with the
/// entries of set replaced or added (for Command::env).
std::vector<std::string> EnvironWith(const std::vector<std::pair<std::string, std::string>>& set);

/// Go's name for a signal ("killed", "terminated", "interrupt"), or "signal N".
std::string SignalName(int sig);

/// The search path an environment block ("KEY=value" entries) gives the
/// program started with it: the value of its first entry whose key is
/// exactly "PATH" (the one the program's getenv and execvp read; keys are
/// case-sensitive here); nullopt when there is none.
std::optional<std::string> EnvPath(const std::vector<std::string>& env);

/// What LookPath does with an empty or relative folder of the path.
enum class RelativeDirs {
  /// Skips it: it would find programs in whatever folder we happen to be in.
  kSkip,
  /// Looks in it from our working folder (an empty one is "."), as execvp
  /// does; a file found there is answered as an absolute path, since the
  /// child may change folder before it runs the program.
  kFromHere,
};

/// The first executable regular file (links followed) named name in the
/// folders of path, a ":"-separated list; nullopt when there is none, or
/// when name is empty or holds a "/" (such a name is no search). When why
/// is given and nothing is found, it is set to ENOENT, or to EACCES when a
/// file of that name was there that we may not run.
std::optional<std::string> LookPath(std::string_view name, std::string_view path,
                                    RelativeDirs relative = RelativeDirs::kSkip, int* why = nullptr);

}  // namespace quenlor::base
