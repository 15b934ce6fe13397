// Package autosync: which projects the user has switched automatic sync
// between computers on for, and the last sync problem of each project. Two
// small JSON files in the agent's configuration folder hold everything;
// nothing is kept in memory, so every call reads the file afresh. It depends
// on nothing of the agent but the base library.
//
// Thread-safety: every call may come from any thread; one package-wide lock
// keeps the read-modify-writes of this process from interleaving, and the
// write-then-rename keeps any reader from seeing a half-written file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::autosync {

/// The file of the switches and the file of the sync problems.
inline constexpr std::string_view kStateFile = "auto-sync.json";
inline constexpr std::string_view kStatusFile = "autosync-status.json";

/// The last sync problem of a project, as the computer sync records it.
struct Status {
  /// The sync's outcome word ("clash", "diverged", "no-space").
  std::string Outcome;
  /// The project's absolute repository folder.
  std::string Repo;
  /// Where the waiting commits came from, and that source's name for people.
  std::string From;
  std::string FromName;
  /// How many commits are waiting.
  int64_t Commits = 0;
  /// When it was recorded, in Unix seconds; 0 lets SetStatus stamp the time.
  int64_t At = 0;
  bool operator==(const Status&) const = default;
};

/// The key both files use for a project path: "\" read as "/", a leading
/// "/" added and the path cleaned lexically, so "app", "/app/" and "\app"
/// are one project ("/app"); an empty path gives "/".
std::string key(std::string_view project);

/// Whether automatic sync is on for the project; false for an empty folder
/// and for a state file that is missing or unreadable.
bool Enabled(std::string_view folder, std::string_view project);

/// Switches automatic sync on or off for the project and writes the state
/// file (also when nothing changed). An empty folder is refused, as is a
/// failed write.
base::Status Set(std::string_view folder, std::string_view project, bool on);

/// The keys of the projects with sync on, in ascending byte order; empty
/// for an empty folder.
std::vector<std::string> EnabledProjects(std::string_view folder);

/// Records the project's last sync problem (replacing any earlier one; an
/// At of 0 becomes the current time), or with nullopt clears it. Clearing a
/// project without a record writes nothing. An empty folder does nothing.
base::Status SetStatus(std::string_view folder, std::string_view project, const std::optional<Status>& status);

/// The path of the status file in the folder (chat processes are given it).
std::string StatusPath(std::string_view folder);

}  // namespace quenlor::autosync
