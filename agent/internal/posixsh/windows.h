// The search for the POSIX shell of a Git for Windows or MinGit install, as
// plain path logic: the host (environment, git on PATH, configuration
// folder, file checks) comes in as values, so every rule can be exercised
// on any system. Paths use '\' and compare ignoring letter case; PATH uses
// ';'.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/posixsh/posixsh.h"

namespace quenlor::posixsh::windows {

/// What the search asks of the computer.
struct Host {
  /// The environment variable's value; "" when unset.
  std::function<std::string(std::string_view)> getenv;
  /// The git.exe found on PATH; "" when none.
  std::string git_on_path;
  /// The user's configuration folder (roaming application data); "" when unknown.
  std::string config_dir;
  /// True when the path exists and is not a folder.
  std::function<bool(const std::string&)> is_file;
};

/// Joins with one '\'.
std::string Join(std::string_view a, std::string_view b);
/// Lexical cleaning: '/' becomes '\', repeated separators, "." and ".."
/// elements are resolved, a trailing separator dropped (but "C:\" kept).
std::string CleanPath(std::string_view p);

/// The roots to try, in order and with duplicates kept: Git under
/// ProgramW6432, ProgramFiles and ProgramFiles(x86); Programs\Git under
/// LocalAppData; the root of git on PATH; quenlor\toolchain\git in the
/// configuration folder.
std::vector<std::string> CandidateRoots(const Host& host);
/// The install root of a git.exe: X for X\cmd\git.exe, X\bin\git.exe,
/// X\mingw64\bin\git.exe and X\usr\bin\git.exe; nullopt for any other folder.
std::optional<std::string> RootOfGit(std::string_view git_exe);
/// The install under one root; nullopt when it has no sh.exe.
std::optional<Install> FromRoot(const std::string& root, const std::function<bool(const std::string&)>& is_file);
/// The first full install among the candidate roots, else the first install.
std::optional<Install> Find(const Host& host);
/// Tool of an install: "sh"/"bash" as found, else name + ".exe" in BinDirs.
std::optional<std::string> Tool(const Install& inst, std::string_view name,
                                const std::function<bool(const std::string&)>& is_file);
/// PrependPath with Windows rules: the first entry whose name is PATH in any
/// letter case keeps its own name; elements compare cleaned and ignoring case.
std::vector<std::string> PrependPath(std::vector<std::string> env, const std::vector<std::string>& folders);
/// Command with the install found on the host.
std::optional<Mapped> Command(const Host& host, std::string_view program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env);

}  // namespace quenlor::posixsh::windows
