// Package workspaces: the inventory of the chat workspaces (each chat's own
// git worktree of a project, kept in the worktree store ".quenlor/worktrees"
// of the files root) and of the project folders. It measures them, and
// clears or removes them by hand, when idle and under disk pressure.
//
// State lives in the file workspaces.json of the agent's configuration
// folder, read once and rewritten whole (atomically) after each change. The
// service lock guards only that state and the table of measuring locks; it
// is never held across a git command, a folder walk, a deletion or a hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::workspaces {

// ---------------------------------------------------------------------------
// Spans and limits shared by the clean-ups.

/// The one span that governs automatic clean-up and idleness (7 days).
inline constexpr int64_t kWeekMs = 604'800'000;
/// A cached size measured with the same signature is reused this long.
inline constexpr int64_t kSizeFreshMs = 900'000;
/// A clearing undone by use within this span counts as a regret (6 hours).
inline constexpr int64_t kRegretMs = 21'600'000;
/// A use time is rewritten only when the stored one is at least this old.
inline constexpr int64_t kTouchEveryMs = 60'000;

/// The texts of Workspace::InUse (and of the project and helper records).
inline constexpr std::string_view kInUseProgram = "a program is using it";
inline constexpr std::string_view kInUseUnknown = "couldn't check which programs are using it";

// ---------------------------------------------------------------------------
// Name tables of the ignored-files split (compared exactly).

using NameSet = std::set<std::string, std::less<>>;
/// Folder names of build output.
extern const NameSet buildNames;
/// Build names too common to count when found below an ignored folder.
extern const NameSet looseNames;
/// Folders of the user's media, never touched.
extern const NameSet mediaNames;
/// Files the system writes into projects, left alone at a workspace's top.
extern const NameSet managedFiles;
/// Single files that count as build output.
extern const NameSet generatedFiles;

// ---------------------------------------------------------------------------
// State file records.

/// A chat workspace removed by the system that can be restored.
struct RemovedEntry {
  std::string repo;    ///< "repo": the repository folder
  std::string branch;  ///< "branch": the chat's branch, kept by removal
  int64_t at = 0;      ///< "at": removal time, Unix ms
};

/// A cached size. Chat workspaces fill own, build and partial; projects
/// files, history, build and partial; helper copies own.
struct SavedSize {
  uint64_t own = 0;
  uint64_t files = 0;
  uint64_t history = 0;
  uint64_t build = 0;
  bool partial = false;  ///< the measurement was cut short
  int64_t at = 0;        ///< when the entry was stored, Unix ms
  std::string sig;       ///< the change signature the sizes belong to
};

/// The content of workspaces.json. Paths are absolute and cleaned; times
/// are Unix milliseconds.
struct State {
  std::optional<bool> autoClean;  ///< "auto"; absent counts as on
  std::map<std::string, int64_t> used;
  std::map<std::string, int64_t> claims;
  int64_t claimAt = 0;
  std::map<std::string, RemovedEntry> removed;
  int64_t lastAuto = 0;
  std::map<std::string, int64_t> projects;
  std::map<std::string, int64_t> cleared;
  std::map<std::string, SavedSize> sizes;
};

/// The file's text: indented JSON (two spaces), keys in the file's order.
std::string EncodeState(const State& st);
/// Parses the file's text; an error when it is not a JSON object.
/// Members of the wrong type are skipped.
base::Result<State> DecodeState(std::string_view text);

// ---------------------------------------------------------------------------
// Records given to callers.

/// One chat workspace.
struct Workspace {
  std::string Path;     ///< "path": view path relative to the files root
  std::string Project;  ///< "project": last element of the repository folder
  std::string Branch;   ///< "branch": empty when detached or unknown
  uint64_t OwnBytes = 0;
  uint64_t BuildBytes = 0;
  int64_t LastUsed = 0;
  bool Merged = false;
  int64_t Uncommitted = 0;
  int64_t Unmerged = 0;
  std::vector<std::string> OtherFiles;  ///< at most 5; null in JSON when none
  bool Orphan = false;
  std::string InUse;
  std::vector<std::string> Leftovers;  ///< left out of JSON when empty
  bool Partial = false;
  bool Measured = false;

  // Not written to JSON.
  std::string repo;                    ///< the repository folder
  std::string abs;                     ///< the workspace's absolute folder
  std::vector<std::string> buildDirs;  ///< build-output paths, relative, "/"-separated
  bool hasOther = false;               ///< any other ignored file, before the cut to 5
};
nlohmann::ordered_json ToJSON(const Workspace& w);
nlohmann::ordered_json ToJSON(const std::vector<Workspace>& ws);

/// One clean-up action.
struct AutoResult {
  std::string Path;    ///< "path"
  std::string Action;  ///< "action": "removed" or "cleared"
  uint64_t Freed = 0;  ///< "freed"
  std::string Error;   ///< "error", left out when empty
};
nlohmann::ordered_json ToJSON(const AutoResult& r);
nlohmann::ordered_json ToJSON(const std::vector<AutoResult>& rs);

/// The limits of a disk-pressure clean-up.
struct PressureOpts {
  std::chrono::milliseconds MergedIdle{0};
  std::chrono::milliseconds OtherIdle{0};
  std::chrono::milliseconds RemoveIdle{0};
  int KeepRecent = 0;
  std::chrono::milliseconds KeepWithin{0};
};

/// One project's sizes.
struct ProjectSize {
  std::string Path;  ///< "path"
  std::string Name;  ///< "name"
  uint64_t Total = 0;    ///< "totalBytes"
  uint64_t Files = 0;    ///< "filesBytes"
  uint64_t History = 0;  ///< "historyBytes"
  uint64_t Build = 0;    ///< "buildBytes"
  uint64_t Chats = 0;    ///< "chatsBytes"
  int64_t ChatCount = 0;    ///< "chats"
  uint64_t Helpers = 0;     ///< "helpersBytes"
  int64_t HelperCount = 0;  ///< "helpers"
  int64_t LastUsed = 0;     ///< "lastUsed"
  bool Partial = false;     ///< "partial"
  bool Measured = false;    ///< "measured"
};
nlohmann::ordered_json ToJSON(const ProjectSize& p);
nlohmann::ordered_json ToJSON(const std::vector<ProjectSize>& ps);

/// A project's build output that may be cleared.
struct ProjectBuild {
  std::string Abs;
  std::string Name;
  int64_t LastUsed = 0;
  bool Idle = false;
  std::vector<std::string> Dirs;
  uint64_t Bytes = 0;
  bool Partial = false;
  std::string InUse;
};

/// A project's build output or other big folders.
struct Extra {
  std::string Project;
  std::string Name;
  std::vector<std::string> Dirs;
  uint64_t Bytes = 0;
  std::string InUse;
  bool Partial = false;
  int64_t LastUsed = 0;
};

/// A helper copy (a worktree of a project kept inside the project folder).
struct Helper {
  std::string Abs;
  std::string Project;
  std::string Name;
  std::string Branch;
  uint64_t Bytes = 0;
  int64_t LastUsed = 0;
  int64_t Unsaved = 0;
  int64_t Unmerged = 0;
  std::string InUse;
  bool Partial = false;
};

// ---------------------------------------------------------------------------
// Hook and helper results.

/// What an in-use check answers: the paths held open, and whether the check
/// could be made at all.
struct OpenAnswer {
  std::set<std::string> paths;
  bool ok = false;
};

/// openSet: whether each workspace is held open, and whether the check was made.
struct OpenSet {
  std::map<std::string, bool> open;
  bool checked = false;
};

/// The two lists of a folder's ignored files (relative, "/"-separated).
struct IgnoredFiles {
  std::vector<std::string> build;
  std::vector<std::string> other;
  /// False when git could not list them: nothing is known about them.
  bool listed = true;
};

/// The size of a tree, and whether the walk was cut short.
struct TreeSize {
  uint64_t bytes = 0;
  bool partial = false;
};

/// A git command's standard output (kept also when it failed) and its error.
struct GitOutput {
  std::string out;
  base::Status status;
  bool ok() const { return status.has_value(); }
};

// ---------------------------------------------------------------------------

/// The change signature of a folder: 24 lower-case hex digits over the head,
/// the status text, the stat lines of the changed paths and of the build
/// entries and their direct children.
std::string changeSig(const std::string& folder, std::string_view head, std::string_view status,
                      const std::vector<std::string>& buildDirs);
/// The stat line of a path ("<path> <size> <mtime ns>\n", or "<path> -\n").
void statInto(std::string& out, const std::string& path);
/// Whether the folder has a ".git" entry (not followed).
bool isRepo(const std::string& folder);
/// 0 other file, 1 build output, 2 left alone; rel is "/"-separated.
int classify(std::string_view rel);
/// The bytes of the regular files of a tree (links not followed, foreign
/// file systems below the top not entered).
TreeSize TreeBytes(const base::Stop& ctx, const std::string& folder);

// ---- In-use check from the process table (wsclean) ---------------------

/// Which entries directly inside the folders the current user's programs
/// hold (working folder, root, open or mapped files), from /proc; ok false
/// when the process table cannot be listed. A process of ours that cannot
/// be read is left out and logged at debug level. The daemon's OpenUnder.
OpenAnswer openUnderProc(const std::vector<std::string>& folders, const base::Logger& log = base::Logger());

/// Lists the chat worktrees of a files root's store: worktree path ->
/// repository folder.
using WorktreesFunc = std::function<std::map<std::string, std::string>(const std::string& root)>;

/// The folders whose installed dependencies may be shared: the files root's
/// project folders (its top-level repositories) and the chat worktrees that
/// worktrees lists for it (none when absent), cleaned and sorted. The
/// service's Dirs over the same root and lister; this one needs no service.
std::vector<std::string> ProjectAndChatDirs(const std::string& root, const WorktreesFunc& worktrees);

/// What the workspaces service is given: its settings and hooks. The
/// daemon hands them to the constructor.
struct Deps {
  std::string Root;       ///< the files root's absolute path
  std::string StatePath;  ///< workspaces.json; empty: never saved
  std::optional<base::Logger> Log;  ///< component "workspaces"
  /// After a chat workspace was restored: (repository folder, worktree path).
  std::function<void(const std::string& repo, const std::string& path)> OnRestored;
  /// Which folders directly inside the given folders some program holds open.
  std::function<OpenAnswer(const std::vector<std::string>& folders)> OpenUnder;
  /// For the folders directly inside the given folders, the labels of the
  /// leftover processes holding files there.
  std::function<std::map<std::string, std::vector<std::string>>(const std::vector<std::string>& folders)>
      LeftoversIn;
  /// Stops the leftover processes holding files under the folder; their labels.
  std::function<std::vector<std::string>(const std::string& folder)> CloseLeftovers;
  /// The chat worktrees of the root's store: worktree path -> repository folder.
  WorktreesFunc Worktrees;
  /// The current time; absent means the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  /// Called by Touch when a workspace or project whose build files were
  /// cleared less than 6 hours ago is used again, with the time since the
  /// clearing. Runs with the service lock held: it must not call back into
  /// the service. May be empty.
  std::function<void(std::chrono::milliseconds since)> OnRegret;
  /// Unmounts whatever is mounted below the folder before it is removed;
  /// empty means nothing is mounted there.
  std::function<base::Status(const std::string& folder)> Unshare;
  /// Moves a removed chat workspace's recordings into its project:
  /// (workspace folder, project folder). May be empty.
  std::function<void(const std::string& workspace, const std::string& project)> CarryMedia;
};

/// The workspaces service. Create it with make_shared from its Deps, which
/// are its own from then on (nobody changes a setting or hook once it is
/// made), then use it from any number of threads.
class Service : private Deps {
 public:
  explicit Service(Deps deps) : Deps(std::move(deps)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// What the service was made with, to read.
  const Deps& deps() const { return *this; }

  // ---- Service and state ----------------------------------------------

  /// The absolute store path of a view path, or empty when it is not below
  /// "/.quenlor/worktrees/".
  std::string Abs(std::string_view view) const;
  /// "/" and the path relative to Root, or the path itself when none exists.
  std::string jailPath(const std::string& abs) const;
  /// The worktree store: Root/.quenlor/worktrees.
  std::string store() const;
  /// Whether the path lies strictly inside the store.
  bool inStore(const std::string& abs) const;
  /// The chat workspace folder that holds the path, or empty.
  std::string workspaceOf(const std::string& abs) const;
  /// The project folder (a top-level repository of Root) holding the path, or empty.
  std::string projectOf(const std::string& path) const;

  /// Records the use of the workspace or project that holds the path.
  void Touch(const std::string& abs);
  /// Records that a client still knows these workspaces (view paths).
  void Claim(const std::vector<std::string>& views);
  /// Brings back a chat workspace removed by the system; true when it did.
  bool Restore(const std::string& abs);
  void forgetRemoved(const std::string& abs);
  bool AutoEnabled();
  void SetAuto(bool on);

  /// The cached size and whether it may be used (fresh: younger than 15
  /// minutes with the same signature).
  std::pair<SavedSize, bool> cachedSize(const std::string& path, bool fresh, std::string_view sig);
  void storeSize(const std::string& path, SavedSize s);
  void dropSize(const std::string& path);
  /// Serialises measurements of one path; the lock is held until the
  /// returned object goes.
  std::unique_lock<std::mutex> measureLock(const std::string& path);

  std::chrono::system_clock::time_point now() const;
  /// now() in Unix milliseconds.
  int64_t nowMs() const;

  /// The state, read from StatePath on first use. Call with mu held.
  State& load();
  /// Writes the loaded state to StatePath. Call with mu held.
  void save();

  /// git with the arguments in the folder (environment plus GIT_OPTIONAL_LOCKS=0).
  GitOutput gitRaw(const std::string& folder, const std::vector<std::string>& args) const;
  /// gitRaw with the output trimmed of surrounding white space.
  GitOutput git(const std::string& folder, const std::vector<std::string>& args) const;

  // ---- Chat workspace scan --------------------------------------------

  /// Every chat workspace, largest OwnBytes first.
  std::vector<Workspace> Scan(const base::Stop& ctx, bool measure);
  /// One measured workspace by view path; "not a chat workspace" or
  /// "that workspace no longer exists".
  base::Result<Workspace> find(const base::Stop& ctx, std::string_view view);
  std::map<std::string, std::string> listWorktrees() const;
  OpenSet openSet(const std::map<std::string, std::string>& wts) const;
  std::map<std::string, std::vector<std::string>> leftoversIn(const std::map<std::string, std::string>& wts) const;
  void closeLeftovers(const std::string& folder) const;
  Workspace inspect(const base::Stop& ctx, const std::string& path, const std::string& repo, int64_t used,
                    bool measure);
  IgnoredFiles ignoredFiles(const std::string& folder) const;
  std::vector<std::string> nestedBuild(const std::string& folder, const std::string& rel) const;
  void measure(const base::Stop& ctx, Workspace& w) const;
  std::string baseOf(const std::string& folder) const;
  int64_t lastUsed(const std::string& folder, int64_t stored) const;

  // ---- Removal and automatic clean-up (wsclean) -------------------------

  base::Result<uint64_t> ClearBuild(const base::Stop& ctx, std::string_view path);
  base::Result<uint64_t> Remove(const base::Stop& ctx, std::string_view path, bool force);
  std::vector<AutoResult> Auto(const base::Stop& ctx, bool force);
  base::Result<uint64_t> clearBuild(const Workspace& w);
  base::Result<uint64_t> remove(bool force, const Workspace& w);
  /// No error when target may be deleted from the workspace (or project) folder.
  base::Status guard(const std::string& folder, const std::string& target) const;

  // ---- Disk-pressure clean-up (wsclean) ---------------------------------

  std::vector<AutoResult> Pressure(const base::Stop& ctx, const PressureOpts& opts,
                                   const std::function<bool()>& enough);
  std::vector<std::string> Dirs();

  // ---- Project sizes (wssizes) ------------------------------------------

  std::vector<ProjectSize> ProjectSizes(const base::Stop& ctx, bool measure);
  std::pair<SavedSize, bool> projectSize(const base::Stop& ctx, const std::string& project, bool measure,
                                         const std::vector<std::string>& helpers);
  SavedSize measureProject(const base::Stop& ctx, const std::string& project,
                           const std::vector<std::string>& build, const std::vector<std::string>& helpers);
  void pruneSizes(const std::set<std::string>& keep, const std::vector<Workspace>& chats);

  // ---- Project builds and big folders (wssizes) -------------------------

  std::vector<ProjectBuild> ProjectBuilds(const base::Stop& ctx);
  base::Result<uint64_t> ClearProjectBuild(const base::Stop& ctx, const std::string& project, bool idle);
  std::pair<std::vector<Extra>, std::vector<Extra>> ProjectExtras(const base::Stop& ctx);
  base::Result<uint64_t> ClearProjectOutput(const base::Stop& ctx, const std::string& project);
  /// move takes an absolute path and answers (text, error); the system trash's move.
  using MoveFunc = std::function<base::Result<std::string>(const std::string& abs)>;
  base::Result<uint64_t> TrashProjectFolder(const base::Stop& ctx, const std::string& project,
                                            const std::string& rel, const MoveFunc& move);
  std::vector<std::string> projects() const;
  int64_t projectLastUsed(const std::string& project, const State& st) const;

  // ---- Helper copies (wssizes) ------------------------------------------

  std::vector<Helper> Helpers(const base::Stop& ctx, bool measure);
  base::Result<uint64_t> RemoveHelper(const base::Stop& ctx, const std::string& folder);
  std::vector<AutoResult> AutoHelpers(const base::Stop& ctx, bool force);
  OpenAnswer OpenWorkspaces(const std::vector<std::string>& folders) const;
  std::map<std::string, std::vector<std::string>> helperWorktrees() const;
  Helper inspectHelper(const base::Stop& ctx, const std::string& project, const std::string& helper, bool measure);
  std::string helperInUse(const std::string& folder) const;
  bool noiseChange(const std::string& folder, std::string_view line) const;

  // ---- Guarded by mu ----------------------------------------------------
  std::mutex mu;

 private:
  std::unique_ptr<State> state_;
  std::map<std::string, std::shared_ptr<std::mutex>> measuring_;
};

}  // namespace quenlor::workspaces
