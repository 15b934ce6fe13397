// The update watchdog: a detached process that outlives the application
// across an update restart. It waits for the new version to remove the
// pending record; when the rollback flag appears or the deadline passes it
// stops what runs from the install folder, puts the backup back, writes the
// outcome and starts the application again. The application starts it
// (StartWatchdog) as the program quenlor-update-watchdog beside itself;
// everything it knows comes from its QL_ environment and the update files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/updates/records.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::updates {

enum class WatchdogKind { kFile, kPackage };

/// The thirteen QL_ variables, in their order: QL_WAIT, QL_PENDING, QL_FLAG,
/// QL_PID, QL_RESULT, QL_BACKUP, QL_TARGET, QL_FROM, QL_TO (both filtered,
/// 200), QL_KILL (the target for the package kind, else empty), QL_EXE (the
/// running program's file name, "quenlor" when unknown), QL_KIND ("file" or
/// "pkg"), QL_HELPER.
std::vector<std::pair<std::string, std::string>>
WatchdogEnv(const std::string &config_dir, WatchdogKind kind, const Pending &p,
            std::chrono::seconds wait, const std::string &program_path);

/// Starts the watchdog program with the environment above added to ours,
/// its standard streams on /dev/null, in a session of its own; does not
/// wait for it. The error is the system's text.
base::Status
StartWatchdog(const std::string &watchdog_program,
              const std::vector<std::pair<std::string, std::string>> &env);

/// What the watchdog needs of the system (tests give stand-ins).
struct WatchdogDeps {
  /// Sleeps; Clock::now for the deadline.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  /// Force-stops every process (but this one) whose program lies under the
  /// folder prefix (ends with "/"); for the package kind, exactly that program.
  std::function<void(const std::string &prefix)> kill_under;
  /// Starts the program, detached; failures ignored.
  std::function<void(const std::string &program)> start;
};
/// The default deps: real sleeps, /proc's processes, SIGKILL, a detached start.
WatchdogDeps SystemWatchdogDeps();

/// The file in the configuration folder a running watchdog holds locked
/// (exclusively) for its whole run: one watchdog per configuration folder.
inline constexpr const char *kWatchdogLockFile = "update-watchdog.lock";

/// Whether a watchdog runs for the configuration folder: its lock is held.
bool WatchdogAlive(const std::string &config_dir);

/// The watchdog's whole run over the QL_ variables read from env (entries
/// "KEY=value"); returns the process's exit status (0). The configuration
/// folder is the one of QL_PENDING; a run that finds that folder's lock held
/// by another watchdog ends at once.
int RunWatchdog(const std::vector<std::string> &env, const WatchdogDeps &deps);

} // namespace quenlor::desktop::updates
