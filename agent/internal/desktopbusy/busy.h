// Package desktopbusy tells whether the computer is in use: the busy reasons
// that the desktop application, the updaters and a managed cloud computer's
// service are told, the work activities of the work-time tracker, the task
// that reports the reasons to the desktop application, and the heartbeat of
// a managed cloud computer (heartbeat.h).
//
// It asks the services through the functions it is handed (a missing one
// skips its reason) and keeps no state of its own; it depends on base, the
// terminal messages, bgjobs, httpc, cloudplan and safepath, and on no service
// itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/stop.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::desktopbusy {

/// A terminal counts as busy while its last activity is at most this old.
inline constexpr std::chrono::seconds kTerminalRecent{120};

/// The services asked, each called afresh at every question and from many
/// tasks at once. An empty function is a service that is not there.
struct Sources {
  /// The peer manager's number of live peer sessions.
  std::function<size_t()> live_peers;
  /// The terminal manager's sessions.
  std::function<std::vector<v1::TerminalSessionInfo>()> terminals;
  /// The running background assistant sessions of exec, and their folders.
  std::function<size_t()> active_exec_sessions;
  std::function<std::vector<std::string>()> active_exec_dirs;
  /// Whether one of the configured emulators is running.
  std::function<bool()> emulator_running;
  /// The number of running background jobs; bgjobs::Running when empty.
  std::function<int()> background_jobs;
  /// The number of running website deploys, and the folder of each.
  std::function<int()> active_deploys;
  std::function<std::vector<std::string>()> active_deploy_dirs;
  /// Whether a computer set-up step runs for the phone.
  std::function<bool()> setup_running;
  /// Whether an install on another computer over SSH runs.
  std::function<bool()> remote_installing;
  /// Whether the processors are loaded; CPUBusy when empty.
  std::function<bool()> cpu_busy;
  /// The clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

/// One thing the user is working on, for the work-time tracker.
struct Activity {
  std::string Kind;  ///< "ai", "run" or "other"
  std::string Dir;   ///< a folder; may be empty
  bool operator==(const Activity&) const = default;
};

/// Thread-safe: it only reads through the services' own locking.
class DesktopBusy {
 public:
  explicit DesktopBusy(Sources s);

  /// The busy reasons, each at most once, in the order "peer", "agent",
  /// "terminal", "emulator", "background_job", "deploy", "setup",
  /// "remote_install", "cpu"; empty when idle.
  std::vector<std::string> Reasons() const;
  /// Whether anything but the processor load keeps the computer busy.
  bool InUse() const;
  /// The work activities, in this order: "ai" for each folder of exec's
  /// running sessions, "run" for each recently active terminal, "other" for
  /// each folder deployed, "run" without a folder while an emulator runs,
  /// "other" without a folder while background jobs run. A terminal's
  /// folder is placed under files_root (its Dir empty when either is empty).
  std::vector<Activity> WorkActivities(const std::string& files_root) const;

 private:
  std::vector<v1::TerminalSessionInfo> recentTerminals() const;
  Sources s_;
};

/// Whether the one-minute load average, the first field of
/// $QUENLOR_LOADAVG_FILE (or /proc/loadavg), is at least half the number
/// of logical processors counted when the process started. False when the
/// file cannot be read or parsed.
bool CPUBusy();
/// The same for a given file and processor count.
bool CPUBusy(const std::string& loadavg_file, unsigned processors);

/// The period of the busy reports to the desktop application.
inline constexpr std::chrono::milliseconds kReportEvery = std::chrono::seconds(30);

/// Reports the busy reasons at once and then every `every` until the stop
/// is raised.
void RunReporter(const base::Stop& stop, const std::function<std::vector<std::string>()>& reasons,
                 const std::function<void(const std::vector<std::string>&)>& report,
                 std::chrono::milliseconds every = kReportEvery);

}  // namespace quenlor::desktopbusy
