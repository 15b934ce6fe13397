// Which program a terminal runs and with which environment: the default
// shell for an empty command, the POSIX shell for "sh", and the agent's own
// environment with the terminal type and the child-process toolchain
// entries set. POSIX programs start the way the shell locator maps them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlor::term {

/// The bash of the POSIX shell install (posixsh::Find). Without an install,
/// the user's login shell ($SHELL when executable), else /bin/sh, with a
/// warning logged once.
std::string DefaultShell();
/// The sh of the POSIX shell install; the same fallback as DefaultShell.
std::string POSIXShell();
/// The program shown and started for a requested command: empty means the
/// default shell, "sh" the POSIX shell, anything else is used unchanged.
std::string ResolveShell(std::string_view command);

/// The environment every terminal program starts from, before TERM is set:
/// the agent's own environment.
std::vector<std::string> ChildEnvironment();

struct ShellCommand {
  std::string program;            ///< as resolved by ResolveShell
  std::vector<std::string> args;  ///< the arguments after the program
  std::vector<std::string> env;   ///< the whole environment
};

/// The program, arguments and environment for a requested command line: the
/// environment is ChildEnvironment with TERM=xterm-256color and then the
/// toolchain entries (exec::toolchainEnv) merged over it; a POSIX program
/// ("bash" for an empty command, "sh", /usr/bin/env, ...) is mapped by
/// posixsh::Command, anything else starts as ResolveShell gives it.
ShellCommand BuildShellCommand(std::string_view command, const std::vector<std::string>& args);

}  // namespace quenlor::term
