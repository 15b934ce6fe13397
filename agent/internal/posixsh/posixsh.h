// Package posixsh finds the POSIX shell (sh and bash) that the agent's shell
// commands run in, and turns a command line that names a POSIX program (sh,
// bash, /usr/bin/env and the like) into the program, arguments and
// environment that start it. The script of a "sh -c" command is moved out of
// the command line into QUENLOR_SH_SCRIPT, which the shell evaluates.
//
// Here the shell is the system's own: /bin/sh, and bash from the user's
// shell or PATH. Depends only on pkg/base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/process.h"

namespace quenlor::posixsh {

/// The variable that carries a moved "-c" script to the shell.
inline constexpr std::string_view kScriptEnv = "QUENLOR_SH_SCRIPT";
/// The argument that takes the script's place: the shell reads the script
/// from kScriptEnv, unsets it (so the script's children do not inherit it)
/// and runs it.
inline constexpr std::string_view kEvalScript = R"(eval "unset QUENLOR_SH_SCRIPT; $QUENLOR_SH_SCRIPT")";

/// A found shell install.
struct Install {
  std::string Root;                  ///< the install's top folder
  std::string Sh;                    ///< path of its sh
  std::string Bash;                  ///< path of its bash; Sh when it has none
  std::vector<std::string> BinDirs;  ///< tool folders to put first on PATH, in order
  bool Full = false;                 ///< a bash was found

  /// "sh" gives Sh, "bash" gives Bash; any other name the first executable
  /// file of that name in BinDirs; nullopt when there is none.
  std::optional<std::string> Tool(std::string_view name) const;
};

/// Looks for the shell now (nothing is cached): Sh is /bin/sh; Bash is the
/// user's $SHELL when that is an executable bash, else bash on PATH, else
/// /bin/bash. BinDirs is empty: the system's tools are already on PATH.
/// nullopt when /bin/sh is not an executable file.
std::optional<Install> Find();

/// The tool that a POSIX program name stands for: "sh", "bash", "sh.exe" and
/// "bash.exe" are the shells ("sh"/"bash"); "/usr/bin/X", "/bin/X" and
/// "/usr/local/bin/X" give X when X is not empty and has no '/'; nullopt for
/// any other name.
std::optional<std::string> ToolName(std::string_view program);

/// A command ready to start.
struct Mapped {
  std::string program;            ///< the program's path
  std::vector<std::string> args;  ///< the arguments after argv[0]
  std::vector<std::string> env;   ///< the child's whole environment
};

/// Maps a POSIX command for starting: program is the name as written, args
/// the arguments after it, env the child's whole "NAME=value" environment.
/// For a shell, a "-c" script is moved into kScriptEnv (see ScriptViaEnv).
/// nullopt (the caller keeps its own command) when the name is not a POSIX
/// program, no shell is found or the install lacks the tool.
std::optional<Mapped> Command(std::string_view program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env);

/// A prepared, not started command that runs script with "sh -c" through
/// Command, or plain "sh -c script" with env when Command declines. The
/// caller starts it with base::Process::Start (in its own process group) and
/// cancels it by ending that group (Process::Terminate, or RunCapture's stop).
base::Command ShellCommand(std::string_view script, const std::vector<std::string>& env);

/// The "-c" rewrite of a shell's arguments.
struct MovedScript {
  std::vector<std::string> args;  ///< the arguments with kEvalScript in the script's place
  std::string script;             ///< the argument that was replaced
};

/// Scans the shell's arguments as the shell reads its options; when a "c"
/// option is present and a script argument follows, returns the arguments
/// with that script replaced by kEvalScript (the arguments after it, the
/// script's $0 $1 ..., stay in place). nullopt when nothing is moved.
std::optional<MovedScript> ScriptViaEnv(const std::vector<std::string>& args);

/// Puts folders first on the PATH of env ("NAME=value" entries): the first
/// "PATH=" entry becomes the folders followed by its old elements that are
/// neither empty nor among the folders (compared after cleaning), joined
/// with ':'; without a PATH entry one is appended. No folders: env unchanged.
std::vector<std::string> PrependPath(std::vector<std::string> env, const std::vector<std::string>& folders);

}  // namespace quenlor::posixsh
