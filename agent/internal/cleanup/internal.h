// The engine's shared operations: the path guard and removal, the bounded
// tree walks, and the small helpers the folder rules, suggestions and the
// leftover sweep share. Not part of the package's interface.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/cleanup/cleanup.h"

namespace quenlor::cleanup {

using Deadline = Clock::time_point;

/// Unix milliseconds of a time.
int64_t UnixMs(Clock::time_point t);
/// The modification time of a stat record.
Clock::time_point MTime(const struct stat& st);

/// The environment variable through env's Getenv (or the process's).
std::string EnvVar(const Env& env, const std::string& name);
/// env's clock, else the system clock.
Clock::time_point Now(const Env& env);
/// A last use (Unix ms) that is set and more than 7 days back.
bool Unused(const Env& env, int64_t lastUsedMs);

/// Joins path elements with "/".
std::string Join(std::string base, std::initializer_list<std::string_view> parts);

/// Fewer than two non-empty components after cleaning ("/", "/home").
bool IsRootish(const std::string& path);
/// Both non-empty and equal once cleaned, without regard to letter case.
bool SamePath(const std::string& a, const std::string& b);

/// What the guard let through: the cleaned path to delete, its resolved
/// form and the entry's status as it was checked.
struct Guarded {
  std::string path;
  std::string real;
  struct stat st {};
};
/// The path guard: the first failed test ends it with its reason.
base::Result<Guarded> Guard(const Env& env, const std::vector<std::string>& roots, const std::string& path);
/// Guard, then deletes the whole tree at the checked entry. The entry is
/// reached through its resolved folder opened element by element without
/// following links, and deleted only when it is still the entry that was
/// checked. Errors: "<path>: <guard's reason>" or "<base name>: <system's error>".
base::Status Remove(const Env& env, const std::vector<std::string>& roots, const std::string& path);
/// The cleaned forms of the paths that pass the guard, in order, each once.
std::vector<std::string> SafePaths(const Env& env, const std::vector<std::string>& roots,
                                   const std::vector<std::string>& paths);

/// A size measurement: the bytes of the regular files, and whether it stopped early.
struct Size {
  uint64_t bytes = 0;
  bool partial = false;
};
/// Walks the tree without following links until ctx or the deadline ends it.
Size SizeOf(const base::Stop& ctx, const std::string& path, Deadline deadline);
/// The deadline SizeBudget from now.
Deadline BudgetFromNow(std::chrono::nanoseconds budget = kSizeBudget);
/// True when nothing in the tree (the path included) changed after cutoff;
/// running out of time or being canceled counts as changed.
bool UntouchedSince(const base::Stop& ctx, const std::string& path, Clock::time_point cutoff, Deadline deadline);
/// True when an entry ".git" lies at most depth levels below the path.
bool HoldsGitRepo(const std::string& path, int depth);
/// The latest modification time of the path and everything below it; the
/// epoch when nothing can be read.
Clock::time_point NewestIn(const std::string& path);

/// At most two texts joined with "; "; more give "a; b; and N more".
std::string SummarizeErrs(const std::vector<std::string>& errs);

/// The names in a folder ("." and ".." left out); empty when it can't be listed.
std::optional<std::vector<std::string>> ListDir(const std::string& dir);
/// lstat; nullopt on failure.
std::optional<struct stat> LinkStat(const std::string& path);
/// stat through links; nullopt on failure.
std::optional<struct stat> Stat(const std::string& path);
/// realpath; nullopt on failure.
std::optional<std::string> RealPath(const std::string& path);
/// The system's temporary folders for the system name.
std::vector<std::string> TempDirs(const std::string& os);

/// A tool's answer that is an absolute path: the tool runs with args when
/// it is on the PATH, and the first line of its output counts.
std::string ToolPath(const base::Stop& ctx, const Env& env, const std::string& tool,
                     const std::vector<std::string>& args);
/// The macOS or XDG cache folder of a tool; empty on Windows.
std::string MacOrXDGCache(const Env& env, const std::string& macName, const std::string& xdgName);
/// The entries "*.prev.log" of the folder.
std::vector<std::string> OldSimulatorLogs(const std::string& dir);

/// The table's rows, in order.
struct Kind {
  std::string ID, Label, Detail;
  std::vector<std::string> OnlyOn;
  std::vector<std::string> Procs;
  std::string InUse;
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const base::Stop&, const Env&)> Paths;
  std::function<base::Status(const base::Stop&, const Env&)> Cleaner;  ///< may be absent
};
const std::vector<Kind>& Kinds();

/// Suggestions of the local model server and its store.
std::vector<Suggestion> ModelSuggestions(const base::Stop& ctx, const Env& env);
std::vector<Suggestion> PartialSuggestions(const Env& env);
base::Status DeleteModels(const base::Stop& ctx, const Env& env, const std::string& id);
base::Status DeletePartials(const Env& env, const std::string& storeDir);
std::vector<std::string> ModelDirs(const Env& env);

/// Suggestions of simulators, emulators, SDK parts and Android Studio.
std::vector<Suggestion> SimulatorSuggestions(const base::Stop& ctx, const Env& env);
std::vector<Suggestion> RuntimeSuggestions(const base::Stop& ctx, const Env& env);
std::vector<Suggestion> AvdSuggestions(const Env& env);
std::vector<Suggestion> SdkSuggestions(const Env& env);
std::vector<Suggestion> StudioSuggestions(const Env& env);
base::Status WipeAVD(const Env& env, const std::string& dir);
base::Status DeleteAVD(const Env& env, const std::string& dir);
base::Status DeleteStudio(const Env& env, const std::string& name);
std::vector<std::string> SdkRoots(const Env& env);
std::vector<std::string> AvdHomes(const Env& env);
/// Digit runs compared as numbers; fewer runs is less when all compared pairs tie.
bool VersionLess(const std::string& a, const std::string& b);
/// "com.apple.CoreSimulator.SimRuntime.iOS-17-2" gives "iOS 17.2".
std::string RuntimeName(const std::string& identifier);

}  // namespace quenlor::cleanup
