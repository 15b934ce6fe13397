// Package offlineexport builds the JavaScript bundles of an Expo or React
// Native app in its project folder, for iOS, Android or both, and packs them
// with their assets into one tar archive in the project's ".quenlor" folder:
// an offline bundle that a client fetches and loads without a dev server. It
// also tells whether the project changed since the last successful export.
//
// Exports run as background jobs of a Manager, one per project folder at a
// time, kept in memory only. The package knows nothing of the control
// channel or of the files root; callers confine folders themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace quenlor::offlineexport {

/// What to export.
struct Options {
  std::string Type;                    ///< "expo" or "react-native" (exact)
  std::vector<std::string> Platforms;  ///< "ios" and/or "android"; empty means both
  std::string EntryFile;               ///< React Native only, relative to the project; empty means "index.js"
};

inline constexpr const char* kRunning = "running";
inline constexpr const char* kDone = "done";
inline constexpr const char* kFailed = "failed";

/// A job as callers see it (a copy).
struct Status {
  std::string ID;
  std::string State;  ///< kRunning, kDone or kFailed
  /// The failing command's exit code; -1 when the build could not be set
  /// up or started or ran out of time; 0 otherwise.
  int ExitCode = 0;
  std::string Error;    ///< why it failed, then a blank line and the log tail when there is one
  std::string LogTail;  ///< the last 12 lines of the last 64 KiB of the build log
  std::string Archive;  ///< the project folder as passed to Start joined with the archive's name, when done
  uint64_t ArchiveSize = 0;
  std::string BundleIOS;      ///< the iOS bundle's path inside the archive, when made
  std::string BundleAndroid;  ///< the Android bundle's path inside the archive, when made
};

/// Names in the project folder.
inline constexpr const char* kExportDir = ".quenlor-export";
inline constexpr const char* kLogPath = ".quenlor/offline-export.log";
inline constexpr const char* kArchivePath = ".quenlor/offline-export.tar";
inline constexpr const char* kMarker = ".quenlor-offline.marker";

/// The time all commands of one export have together.
inline constexpr std::chrono::minutes kExportLimit{10};
/// How long a finished job stays readable (until the next Start prunes it).
inline constexpr std::chrono::hours kKeepFinished{1};

/// The command lines of the export. Errors: "unknown platform %q",
/// "bad entry file %q", "unsupported project type %q".
base::Result<std::vector<std::string>> Commands(const Options& opts);

/// The export jobs of the agent. The hooks are set before the first Start
/// and not changed afterwards. Start, Status and the export tasks may run at
/// the same time; each task copies what it needs at Start.
class Manager {
 public:
  Manager();
  /// Waits for the running exports (Wait).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// The environment of the export commands; absent means the agent's own.
  /// "CI=1" and "FORCE_COLOR=0" are merged over it last.
  std::function<std::vector<std::string>()> Env;
  /// Makes the command for one command line in the project folder; absent
  /// means "/bin/sh -c <line>" with the project folder as working folder.
  /// Streams and environment are set by the manager afterwards.
  std::function<base::Command(const std::string& dir, const std::string& line)> Shell;
  /// The time all commands of one export have together (tests shorten it).
  std::chrono::nanoseconds Limit = kExportLimit;
  /// The agent's stop: once raised, a running command's group is ended and
  /// its job fails, so that no build outlives the agent.
  base::Stop Stop;
  /// The clock that stamps finished jobs and prunes old ones (tests move it).
  std::function<std::chrono::system_clock::time_point()> Now;

  /// Starts an export of the folder and returns the job's id at once; a
  /// folder whose job still runs gets that job's id (opts then unused).
  /// Errors: those of Commands, "not a folder: %s" with dir as passed, and
  /// "the agent is stopping" once Wait has begun.
  base::Result<std::string> Start(const std::string& dir, const Options& opts);
  /// A copy of the job's state; nullopt for an id this manager does not
  /// hold (never made, made before a restart, or pruned).
  std::optional<offlineexport::Status> Status(const std::string& id);
  /// Waits until every export task has returned; a Start afterwards fails
  /// with "the agent is stopping". Raise Stop first so that running builds
  /// end soon.
  void Wait();

  struct Job;

 private:
  struct Task;
  void pruneLocked(std::chrono::system_clock::time_point now);
  void joinFinishedLocked();

  std::mutex mu_;  // guards jobs_, byDir_, tasks_ and closed_
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::map<std::string, std::string> byDir_;
  std::vector<std::unique_ptr<Task>> tasks_;
  bool closed_ = false;
};

/// Whether a project file is newer than the marker of the last successful
/// export: {stale, known}. No marker, or a walk that takes longer than
/// 10 seconds, gives {false, false}. Dependency, version-control and the
/// system's own folders are not looked at.
struct Staleness {
  bool stale = false;
  bool known = false;
};
Staleness Stale(const std::string& dir);
/// Stale with the walk's time budget given (tests).
Staleness StaleWithin(const std::string& dir, std::chrono::nanoseconds budget);

}  // namespace quenlor::offlineexport
