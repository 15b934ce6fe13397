// Package exec runs the programs that clients ask for and builds the
// environment of every child process the agent starts: the private
// toolchain first on PATH with its model server, Java and Android settings,
// a UTF-8 locale, the bundled Claude program and the agent's own path
// (toolchain.h); the merge of such entries over the agent's environment
// (this file); and the program lookup on a child's PATH (lookpath.h).
//
// Environment keys are case-sensitive and PATH is ':'-separated.
#pragma once

#include <string>
#include <vector>

namespace quenlor::exec {

/// Merges "KEY=value" entries over env, in order: each replaces, in place,
/// the first entry of env with the same key (compared exactly), or is
/// appended. Entries without '=' are skipped. So a later entry wins over an
/// earlier one and over an inherited one, and an inherited variable keeps its
/// position. fold_case also matches keys that differ only in ASCII letter
/// case (the rule of systems with case-insensitive keys); an exact match
/// still wins.
std::vector<std::string> MergeEnv(std::vector<std::string> env, const std::vector<std::string>& extra,
                                  bool fold_case = false);

/// Adds the folders where user tools commonly live to env's PATH:
/// ~/.local/bin, ~/go/bin, ~/bin, /usr/bin, /bin, /usr/local/bin,
/// /opt/homebrew/bin, /usr/sbin and /sbin, in that order, each only when it
/// is a folder and not already on PATH. They go after the existing elements,
/// so the caller's own order wins; without a PATH entry one is appended.
std::vector<std::string> AugmentPath(std::vector<std::string> env);

/// The whole environment for a child: the agent's own environment with
/// extra merged over it (MergeEnv), then AugmentPath. Thread-safe as long as
/// nobody changes the process environment at the same time.
std::vector<std::string> CommandEnv(const std::vector<std::string>& extra);

/// env with each key once: its first entry, the one a C program's getenv
/// and execvp read, in its place. Children differ on which entry of a key
/// given twice they read (a shell takes the last), so none should be handed
/// both. An entry without '=' is its own key.
std::vector<std::string> UniqueKeys(const std::vector<std::string>& env);

/// The agent's own environment as "KEY=value" entries, each key once with
/// the value our getenv reads (UniqueKeys): a parent may give a key twice.
std::vector<std::string> Environ();

}  // namespace quenlor::exec
