// Running one git process through the shared process runner: in a process
// group of its own, with an explicit environment, the input on its standard
// input and both outputs captured.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::git {

/// What one run of a program gave.
struct RunOutcome {
  bool started = false;
  /// Why the program could not start ("exec: \"git\": no such file or directory").
  std::string start_error;
  int code = -1;   ///< exit code; -1 when a signal ended it
  int signal = 0;  ///< the signal that ended it
  bool timed_out = false;
  std::string out, err;

  bool ok() const { return started && code == 0; }
  /// The process failure as text: the start error, "exit status N" or "signal: killed".
  std::string FailureText() const;
};

/// Runs program (looked up on our PATH when it has no "/") with the
/// arguments in dir, with env as its whole environment. input, when not
/// empty, is written to its standard input (else /dev/null). With a limit
/// above zero a run that lasts longer is ended by SIGKILL to its whole
/// process group, and timed_out is set. Output stops being collected once
/// the program has ended, even when something it started keeps the pipes.
/// With dir_fd (0 or more) the program starts in the folder that descriptor
/// holds; dir then only names it in errors. With confinement (0 or more, a
/// base::WriteConfinement ruleset) it may change files only where that
/// allows.
RunOutcome SpawnCapture(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                        const std::vector<std::string>& env, std::string_view input,
                        std::chrono::nanoseconds limit, int dir_fd = -1, int confinement = -1);

/// Puts entry ("KEY=value") into env, replacing an entry of the same name.
void SetEnv(std::vector<std::string>& env, std::string entry);

}  // namespace quenlor::git
