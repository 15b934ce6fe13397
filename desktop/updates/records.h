// The update's files in the configuration folder, which carry an update
// across the restart: the pending record, the relaunch note, the outcome, the
// rollback flag, the new process's id and the backup folder; the small
// removal and copy helpers of the backup; and the filter every value passes
// before it reaches the watchdog or an update error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::desktop::updates {

inline constexpr const char* kPendingFile = "update-pending.json";
inline constexpr const char* kRelaunchFile = "update-relaunch.json";
inline constexpr const char* kResultFile = "update-result.json";
inline constexpr const char* kRollbackFile = "update-rollback";
inline constexpr const char* kNewPidFile = "update-newpid";
inline constexpr const char* kBackupDir = "update-backup";

/// The update under way.
struct Pending {
  std::string from;
  std::string to;
  uint64_t at = 0;
  bool agent = false;
  std::string backup;
  std::string target;
  bool package = false;
  bool operator==(const Pending&) const = default;
};

/// How to come back after an unattended install.
struct Relaunch {
  bool agent = false;
  bool window = false;
};

/// How the last update ended: "updated", "failed" or "rolled_back".
struct Outcome {
  uint64_t at = 0;
  std::string from;
  std::string to;
  std::string outcome;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

/// Compact JSON, keys in the records' order.
std::string PendingJSON(const Pending& p);
std::string RelaunchJSON(const Relaunch& r);
std::string OutcomeJSON(const Outcome& o);

/// The records read from text: leading byte-order marks skipped; a missing
/// required key, a wrong type, a key given twice or text that is not one
/// object gives none.
std::optional<Pending> ParsePending(std::string_view text);
std::optional<Outcome> ParseOutcome(std::string_view text);
std::optional<Relaunch> ParseRelaunch(std::string_view text);

/// The records in the configuration folder; missing, unreadable or
/// malformed files give none.
std::optional<Pending> ReadPending(const std::string& config_dir);
std::optional<Outcome> ReadOutcome(const std::string& config_dir);
/// Takes the relaunch note: reads it with the records' rules (a file larger
/// than a record, or anything but a regular file, is not read at all), then
/// removes it whatever it held, so that it decides one start only.
std::optional<Relaunch> TakeRelaunch(const std::string& config_dir);

/// Writes the pending record (atomically); the error is the system's text.
base::Status WritePending(const std::string& config_dir, const Pending& p);
/// Creates the folder when missing (ignoring failures there) and writes the
/// outcome (atomically). Callers ignore the error.
base::Status WriteOutcome(const std::string& config_dir, const Outcome& o);
/// Removes the pending record, the backup (when named), then writes outcome
/// "failed" with the filtered message and now.
void RecordInstallFailure(const std::string& config_dir, Pending p, const std::string& message);

/// Drops line feeds, carriage returns, double quotes, dollar signs,
/// backslashes and backquotes, then keeps the first limit characters
/// (characters, not bytes).
std::string SanitizeScriptValue(std::string_view text, size_t limit);
/// Removes a folder with everything in it (a link as itself) or a file;
/// every failure ignored.
void RemovePath(const std::string& path);
/// Copies a folder's tree into dest (created with its parents): folders,
/// links and regular files; pipes, devices and sockets are left out. The
/// first failure ends it and is returned, what was copied stays.
base::Status CopyDir(const std::string& source, const std::string& dest);
/// Exchanges two paths in one step (both must exist, on one file system):
/// there is no moment when either name is missing. The error is the
/// system's text.
base::Status SwapFolders(const std::string& a, const std::string& b);
/// Milliseconds since 1970-01-01 UTC; 0 before 1970.
uint64_t NowMillis();

/// The configuration folder's file of that name.
std::string UpdateFile(const std::string& config_dir, const char* name);
/// The path without its trailing slashes; the root stays "/".
std::string TrimTrailingSlashes(std::string_view path);
/// The path with every link resolved; the path as given when it can't be
/// resolved (it doesn't exist).
std::string RealPath(const std::string& path);

}  // namespace quenlor::desktop::updates
