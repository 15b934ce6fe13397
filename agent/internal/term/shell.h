// Which program a terminal runs and with which environment: the default
// shell for an empty command, the POSIX shell for "sh", and the agent's own
// environment with the terminal type set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlor::term {

/// The user's login shell ($SHELL when it names an executable file), else
/// the POSIX shell.
std::string DefaultShell();
/// The POSIX shell, /bin/sh.
std::string POSIXShell();
/// The program shown and started for a requested command: empty means the
/// default shell, "sh" the POSIX shell, anything else is used unchanged.
std::string ResolveShell(std::string_view command);

/// The environment every terminal program starts from, before TERM is set:
/// the agent's own environment.
std::vector<std::string> ChildEnvironment();

/// Merges KEY=VALUE entries into env: each extra entry replaces the first
/// entry with the same key, or is appended; entries without '=' are ignored.
/// Keys compare exactly; fold_case also matches keys that differ only in
/// ASCII letter case (the rule of systems with case-insensitive keys).
std::vector<std::string> MergeEnv(std::vector<std::string> env, const std::vector<std::string>& extra,
                                  bool fold_case = false);

struct ShellCommand {
  std::string program;            ///< as resolved by ResolveShell
  std::vector<std::string> args;  ///< the arguments after the program
  std::vector<std::string> env;   ///< the whole environment
};

/// The program, arguments and environment (ChildEnvironment with
/// TERM=xterm-256color) for a requested command line.
ShellCommand BuildShellCommand(std::string_view command, const std::vector<std::string>& args);

}  // namespace quenlor::term
