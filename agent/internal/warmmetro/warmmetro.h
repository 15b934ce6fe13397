// Package warmmetro keeps a phone app's dev server (Metro) running between
// Runs: per port a record of the running server (folder, process, project
// signature, platform), its log, and a start lock owned by the start
// script's shell. The files live in the folder "metro" of the private
// per-user runtime folder (0700, owner checked), never in a shared temp
// folder where another user could plant or read them.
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
#include "pkg/httpc/httpc.h"

namespace quenlor::warmmetro {

enum class Status { kReuse = 0, kFree = 1, kBusy = 2, kStale = 3, kStarting = 4 };
/// "reuse", "free", "busy", "stale", "starting".
const char* String(Status s);
/// 0, 10, 11, 12, 13: the exit status of metro check.
int ExitCode(Status s);

/// The record of a running dev server.
struct State {
  std::string dir;
  int64_t pid = 0;
  int port = 0;
  std::string sig;
  std::string platform;
  int64_t started = 0;  ///< Unix milliseconds
};

/// The folder of the records, logs and locks; created when missing.
base::Result<std::string> Folder();

/// The status of the port for the folder (links resolved).
Status Check(int port, const std::string& dir);

/// Stores a non-empty platform in the port's record when it differs.
void SetPlatform(int port, const std::string& platform);

/// The port's record when there is a readable one with a pid above 0.
std::optional<State> ReadState(int port);

/// Stops a dev server recorded for the port (its process tree, up to 3 s),
/// starts args in dir through "sh -c 'exec "$@"'" in a new process group with
/// its output in the port's log (truncated), and records it. The returned
/// process may be dropped: the server keeps running.
base::Result<base::Process> Start(int port, const std::string& dir, const std::string& platform,
                                  const std::vector<std::string>& args);

/// Copies the port's log to out, from `back` bytes before its end (all of it
/// when negative or larger), then new output every 250 ms. Ends with an
/// error of kind "canceled" when stop is raised; when pid is above 0 and
/// that process has ended, copies what is left and ends without error.
base::Status Follow(const base::Stop& stop, int port, int64_t pid, int64_t back,
                    const std::function<bool(std::string_view)>& out);

/// The kind of the error LockOwner gives when another live owner holds the lock.
inline constexpr std::string_view kLocked = "warmmetro.locked";

/// Takes the port's start lock for `owner` (a process id): the lock file is
/// created exclusively and holds the owner's id. A lock of the same owner
/// counts as taken; an empty lock older than 5 s, or one whose owner is not
/// a number or no longer runs, is removed and tried again. Otherwise it
/// tries again every 300 ms while `wait` (until stop), or fails with "the
/// dev server's lock is held" (kind kLocked).
base::Status LockOwner(int port, int64_t owner, bool wait, const base::Stop& stop);

/// Removes the port's lock file when it holds exactly `owner`.
void UnlockOwner(int port, int64_t owner);

/// One HTTP GET of path on 127.0.0.1:port (then [::1]), redirects not
/// followed; the answer, whatever its status, or nothing when none came
/// within the timeout (or its body passed 64 MiB).
std::optional<httpc::Response> Get(int port, std::string_view path, std::chrono::milliseconds timeout);

/// Whether the dev server on the port answers as a running Metro: status
/// 200 for /status with "packager-status:running" in the body.
bool Running(int port, std::chrono::milliseconds timeout);

/// The project signature of a folder: changes when its package or
/// configuration files change.
std::string Signature(const std::string& dir);

}  // namespace quenlor::warmmetro
