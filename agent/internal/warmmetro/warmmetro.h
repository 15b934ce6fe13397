// Package warmmetro keeps a phone app's dev server (Metro) running between
// Runs: per port a record of the running server (folder, process, project
// signature, platform), its log, and an owner lock taken by the start
// script's shell; and the project that was run last. Its callers are
// separate processes (the daemon, the agent's metro command, the servers)
// that share nothing but these files: records are replaced by rename and the
// lock is taken by exclusive creation. The files live in the folder "metro"
// of the private per-user runtime folder (0700, owner checked), never in a
// shared temp folder where another user could plant or read them; logs are
// never opened through a link. A recorded process id is signalled only after
// its start time has matched the record, so a reused id is never hit.
//
// It depends on the base, the HTTP client and the process probe only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace quenlor::warmmetro {

enum class Status { kReuse = 0, kFree = 1, kBusy = 2, kStale = 3, kStarting = 4 };
/// "reuse", "free", "busy", "stale", "starting".
const char* String(Status s);
/// 0, 10, 11, 12, 13: the exit status of metro check.
int ExitCode(Status s);

/// The record of a started dev server (the port's ".json" file).
struct State {
  std::string dir;       ///< the project folder it was started in
  int64_t pid = 0;       ///< the started process (leader of its own group)
  int port = 0;
  std::string sig;       ///< Signature of dir at start
  std::string platform;  ///< "ios", "android" or empty
  int64_t started = 0;   ///< whole seconds since the Unix epoch
};

/// The project that was run last ("run-app-last.json" in ~/.quenlor).
struct LastRun {
  std::string dir;
  std::string platform;
};

/// The folder of the records, logs and locks (not created here); empty when
/// there is no private runtime folder.
std::string Dir();
/// The port's log file.
std::string LogPath(int port);

/// The port's record when there is one that parses with a pid above 0.
std::optional<State> ReadState(int port);
/// The port's record when its process still runs (and is the one recorded:
/// its start time matches).
std::optional<State> Running(int port);

/// The project signature of a folder: 24 hexadecimal characters that change
/// when the size or time of one of its package or configuration files
/// changes, or one appears or goes.
std::string Signature(const std::string& dir);

/// The status of the port for the folder. Never fails: a failed probe counts
/// as "no".
Status Check(int port, const std::string& dir);

/// What Start started.
struct Started {
  base::Process process;  ///< may be dropped: the server keeps running
  base::Status recorded;  ///< whether the record was written
};

/// Stops the port's server, starts args (program first) in dir through
/// "sh -c" in a new process group, detached, with its output in the port's
/// log (truncated) and no input, records it and, with a platform, remembers
/// the last run. Fails with "metro: nothing to start" (touching nothing) for
/// an empty args, or with the error of the folder, the log or the start.
base::Result<Started> Start(int port, const std::string& dir, const std::string& platform,
                            const std::vector<std::string>& args);

/// Ends the recorded server's process group (SIGTERM, then SIGKILL when it
/// has not ended within 2 s) and removes the record. Without a record
/// nothing happens.
void Stop(int port);

/// With a non-empty platform and a record: writes the platform into the
/// port's record when it differs, and remembers the last run with the
/// record's folder.
void RecordPlatform(int port, const std::string& platform);

/// Copies the port's log to out, from `back` bytes before its end (all of it
/// when negative or not smaller than the file), then what is added every
/// 250 ms; a log truncated by a new start is followed from its new
/// beginning. Ends with an error of kind "canceled" when stop is raised, or
/// without error once `ended` says so after a tick (copying what is left).
base::Status FollowUntil(const base::Stop& stop, int port, const std::function<bool()>& ended, int64_t back,
                         const std::function<bool(std::string_view)>& out);
/// FollowUntil that ends when process pid has ended; with pid 0 or less
/// only the stop ends it.
base::Status Follow(const base::Stop& stop, int port, int64_t pid, int64_t back,
                    const std::function<bool(std::string_view)>& out);

/// The kind of the error LockOwner gives when another live owner holds the lock.
inline constexpr std::string_view kLocked = "warmmetro.locked";
/// The longest LockOwner waits for a held lock.
inline constexpr std::chrono::minutes kLockWait{15};

/// Takes the port's owner lock for `owner` (a process id): the lock file is
/// created exclusively and holds the owner's id. A lock of the same owner
/// counts as taken; an empty lock older than 5 s, or one whose owner is not
/// a number, no longer runs or started after the lock was written, is
/// removed and tried again. Otherwise it tries again every 300 ms while
/// `wait` (until stop, at most kLockWait), or fails with "the dev server's
/// lock is held" (kind kLocked).
base::Status LockOwner(int port, int64_t owner, bool wait, const base::Stop& stop);

/// Removes the port's lock file when it holds exactly `owner`.
void UnlockOwner(int port, int64_t owner);

/// The last run, when its file parses with a non-empty folder.
std::optional<LastRun> Last();

/// False when QUENLOR_KEEP_METRO is exactly "0": warm servers are off.
bool Enabled();
/// True when QUENLOR_MANAGED is exactly "1": a managed cloud computer.
bool Managed();

/// Whether the port's server answers as a running Metro: a GET of /status on
/// 127.0.0.1 within 2 s whose body begins (first 256 bytes) with
/// "packager-status:running" somewhere, whatever the status code.
bool Answers(int port);

}  // namespace quenlor::warmmetro
