// Package cleanup: the engine that measures and frees the disk space that
// developer tools fill on this computer: download and build caches,
// temporary files, local models, simulators, emulators, SDK parts and
// leftovers of earlier work. Every deletion passes one guard (the path is no
// link, lies inside one of the cache's own folders, holds no protected
// folder and no git repository) and is then made below a folder descriptor
// opened without following links, on the very entry that was checked.
//
// The engine keeps no state between calls: a caller makes an Env with New
// (and may replace any field) and hands it to each call. It depends on the
// base, the trash's link-safe tree removal, the in-use check and the HTTP
// client only; the storage collector and the control channel reach it
// through functions the daemon hands them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::cleanup {

using Clock = std::chrono::system_clock;

/// The time allowed to one size measurement.
inline constexpr std::chrono::seconds kSizeBudget{20};

/// The engine's view of the computer. Every field may be replaced.
struct Env {
  std::string Home;  ///< empty when the system does not know it
  std::string OS;    ///< "linux", "darwin" or "windows"
  std::vector<std::string> TempDirs;
  /// Folders that a deletion may never remove nor contain; empty entries protect nothing.
  std::vector<std::string> Protected;
  /// Finds a program on the PATH.
  std::function<base::Result<std::string>(const std::string& name)> LookPath;
  /// Runs a program (no shell) to its end within limit; its standard output trimmed of white space.
  std::function<base::Result<std::string>(const base::Stop& ctx, std::chrono::milliseconds limit,
                                          const std::string& program, const std::vector<std::string>& args)>
      Output;
  /// Runs a program to its end; a failure or a non-zero exit is an error.
  std::function<base::Status(const base::Stop& ctx, const std::string& program, const std::vector<std::string>& args)>
      Run;
  /// Lower-case names of the running processes; absent: nothing runs.
  std::function<std::set<std::string>()> Running;
  /// The resolved paths of what programs hold open under the folders (files,
  /// folders, bound sockets) and whether the answer can be relied on; absent:
  /// nothing can be told.
  std::function<std::pair<std::set<std::string>, bool>(const std::vector<std::string>& folders)> OpenUnder;
  std::function<Clock::time_point()> Now;  ///< absent: the system clock
  /// Base address of the local model server; empty: http://127.0.0.1:11434.
  std::string OllamaURL;
  /// The caller's record of a model's last use (Unix ms, 0 when none); may be absent.
  std::function<int64_t(const std::string& model)> ModelUsed;
  /// The environment variables the folder rules read; absent: the process's own.
  std::function<std::string(const std::string& name)> Getenv;
};

/// One measured cache kind.
struct Item {
  std::string ID, Label, Detail;
  uint64_t Bytes = 0;
  std::string InUse;     ///< the kind's in-use message when a program using it runs
  bool Partial = false;  ///< the size is a lower bound (out of time or canceled)
};

/// The outcome of cleaning one kind.
struct Result {
  std::string ID;
  uint64_t Freed = 0;
  std::string Skipped;  ///< the in-use message when the kind was not touched
  std::string Err;      ///< the attempt's errors, summarized; empty on success
};

/// One clean-up suggestion; Apply takes its ID back unchanged.
struct Suggestion {
  std::string ID, Group, Label, Detail;
  uint64_t Bytes = 0;
  int64_t LastUsed = 0;  ///< Unix ms; 0 when unknown
  std::string InUse;     ///< why applying it is refused now; empty when it may go
  bool Partial = false;
  bool Optional = false;
};

/// One thing the leftover sweep removed (or failed to).
struct Swept {
  std::string What;
  uint64_t Freed = 0;
  std::string Err;
};

/// An environment for this computer: the home folder, the system, the
/// temporary folders, the protected folders (home, files root, configuration
/// folder), PATH lookup, programs run directly, the process list and the
/// open-file check of /proc. OllamaURL and ModelUsed stay empty.
Env New(const std::string& filesRoot, const std::string& configDir);

/// Every cache kind of this system with something in it, largest first.
std::vector<Item> Scan(const base::Stop& ctx, const Env& env);
/// Cleans the kinds by id: one result per known kind in table order, then
/// "unknown kind" for every other id.
std::vector<Result> Clean(const base::Stop& ctx, const Env& env, const std::vector<std::string>& ids);
/// Whether a kind of that id applies to env's system.
bool Supported(const Env& env, const std::string& id);
/// The label of a kind; empty when there is none of that id.
std::string KindLabel(const std::string& id);

/// Every suggestion of the engine: models, unfinished model downloads, on
/// macOS simulators and runtimes, virtual devices, SDK parts and Android
/// Studio leftovers; each group in its own order.
std::vector<Suggestion> Suggest(const base::Stop& ctx, const Env& env);
/// Applies one suggestion that is offered right now; the bytes it was offered with.
base::Result<uint64_t> Apply(const base::Stop& ctx, const Env& env, const std::string& id);
/// The models the local model server holds in memory; empty on any error.
std::vector<std::string> LoadedModels(const base::Stop& ctx, const Env& env);

/// Removes leftovers nobody will use again; filesRoot may be empty.
std::vector<Swept> SweepLeftovers(const base::Stop& ctx, const Env& env, const std::string& filesRoot);

/// The folder where the desktop application keeps its tools (models, SDK, virtual devices).
std::string ToolchainDir(const Env& env);

}  // namespace quenlor::cleanup
