// Package updates: the desktop application's own updates. One service,
// Updates, made by the application at start-up and handed what it needs:
// the update state and its status (state.cpp), the update check (check.cpp),
// the background loop (loop.cpp), the self-test switches (selftest.cpp),
// install and relaunch (install.cpp), the confirmation or rollback after the
// restart (confirm.cpp) and the agent's requests about updates (phone.cpp).
// The update files are records.h, the updater feed.h, the watchdog
// watchdog.h; the Linux package helper is desktop/linux_helper.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/busy/busy.h"
#include "desktop/linux_helper/helper.h"
#include "desktop/supervisor/ipc.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/updates/feed.h"
#include "desktop/updates/records.h"
#include "desktop/updates/watchdog.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"

namespace quenlor::desktop::updates {

using Clock = std::chrono::steady_clock;

/// The summary of an update that is ready.
struct UpdateStatus {
  std::string version;
  std::optional<std::string> notes;
  bool installs_on_quit = false;
  bool operator==(const UpdateStatus &) const = default;
};
/// {"version", "notes" (null when absent), "installsOnQuit"}, in this order.
nlohmann::ordered_json ToJSON(const UpdateStatus &s);

/// A downloaded, checked package: the file is removed when the last holder
/// lets it go.
class PackageFile {
public:
  explicit PackageFile(std::string path) : path_(std::move(path)) {}
  ~PackageFile();
  PackageFile(const PackageFile &) = delete;
  PackageFile &operator=(const PackageFile &) = delete;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

struct ReadyUpdate {
  FoundUpdate update;
  std::shared_ptr<const PackageFile> package;
};
/// The status of a ready update: its version, its notes when they are not
/// blank (passed on untrimmed), not installing on quit.
UpdateStatus StatusOf(const ReadyUpdate &r);

/// The state of the last update check that the agent asked for.
struct PhoneCheck {
  bool checking = false;
  uint64_t checked_at = 0;
  std::string check_error;
};

/// A value with a lock of its own, held only to read, replace or take it.
template <class T> class Guarded {
public:
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  /// Puts v in and gives back what was there.
  T Exchange(T v) {
    std::lock_guard lock(mu_);
    std::swap(value_, v);
    return v;
  }
  /// Runs fn on the value under the lock (fn must not wait).
  template <class F> auto With(F &&fn) {
    std::lock_guard lock(mu_);
    return fn(value_);
  }

private:
  mutable std::mutex mu_;
  T value_{};
};

/// Everything the updates keep in memory; nothing is saved. No operation
/// holds two of these locks at once.
struct UpdateState {
  /// A newer version the system package manager already installed.
  Guarded<std::optional<std::string>> installed_version;
  /// A newer version the Linux update helper reports in the repository.
  Guarded<std::optional<std::string>> repo_version;
  Guarded<PhoneCheck> phone_check;
  Guarded<std::optional<ReadyUpdate>> ready;
  /// Serialises update checks; waiters are served in turn.
  base::TicketMutex check_lock;
  /// The checks waiting for check_lock: a download under way that has
  /// stuck gives way to them.
  std::atomic<int> check_waiters{0};
  /// An install that the agent asked for is under way.
  std::atomic<bool> restarting{false};
  /// An install is under way: no check stores a ready update meanwhile.
  std::atomic<bool> installing{false};
  /// Versions seen rolled back in the outcome record: the loop never
  /// installs them, even when the record can no longer be read.
  Guarded<std::vector<std::string>> rolled_back;
  /// Whether the first check of this process has cleared the packages
  /// that earlier runs left behind (a restart into the new version never
  /// removes its package); under check_lock.
  bool downloads_swept = false;
};

/// The waits of the updates; tests shorten them.
struct Timings {
  std::chrono::milliseconds first_check{std::chrono::seconds(60)};
  std::chrono::milliseconds check_interval{std::chrono::hours(6)};
  std::chrono::milliseconds repo_check_interval{std::chrono::minutes(30)};
  std::chrono::milliseconds tick{std::chrono::seconds(30)};
  /// Whole seconds of quiet before an idle install.
  std::chrono::seconds quiet{600};
  std::chrono::milliseconds selftest_delay{std::chrono::seconds(10)};
  std::chrono::milliseconds phone_update_delay{1500};
  /// The confirmation watch: one look a tick; healthy for more than
  /// confirm_healthy whole seconds confirms; confirm_limit whole seconds
  /// without that rolls back.
  std::chrono::milliseconds confirm_tick{std::chrono::seconds(1)};
  std::chrono::seconds confirm_healthy{19};
  std::chrono::seconds confirm_limit{200};
  /// The watchdog's deadline (QL_WAIT).
  std::chrono::seconds watchdog_wait{300};
  /// A focused main window counts as in use while the user's last input is
  /// younger than this.
  std::chrono::seconds window_idle{600};
};

class Updates {
public:
  struct Deps {
    /// The running application's version.
    std::string version;
    /// The desktop configuration folder, asked afresh.
    std::function<std::string()> config_dir;
    /// The feed (endpoint, key, target, bundle type).
    FeedConfig feed;
    /// Where packages are downloaded (created 0700 when missing).
    std::function<base::Result<std::string>()> download_dir;
    /// The Linux package helper; required.
    linux_helper::Helper *helper = nullptr;
    /// The desktop's jobs, sign-in and the agent's last busy report; required.
    busy::Busy *busy = nullptr;
    /// The agent: its status, its stop and its start.
    std::function<supervisor::State()> agent_state;
    std::function<void()> stop_agent;
    std::function<void()> start_agent;
    /// The main window: whether it exists and is visible, and whether it is
    /// focused (failures count as no).
    std::function<bool()> main_window_visible;
    std::function<bool()> main_window_focused;
    /// Time since the user's last keyboard or mouse input; none when unknown.
    std::function<std::optional<std::chrono::milliseconds>()> user_idle_time;
    /// The running program's path (for the backup, the watchdog and the
    /// restart); none when unknown.
    std::function<std::optional<std::string>()> program_path;
    /// The watchdog program (quenlor-update-watchdog beside the program).
    std::function<std::string()> watchdog_program;
    /// Ends the event loop and starts the program at this path in place of
    /// this process (the window shell's restart). False when the restart
    /// was not accepted (the loop has ended already).
    std::function<bool(const std::string &program)> restart;
    /// Ends the process at once with the status (the self-test's crash).
    std::function<void(int status)> exit_process;
    /// Page events (update://ready), the tray's rebuild and the agent log.
    std::function<void(const std::string &event,
                       const nlohmann::ordered_json &payload)>
        emit;
    std::function<void()> refresh_tray;
    std::function<void(std::string_view line)> push_log;
    /// Writes one line to standard error (with its line feed); fd 2 when empty.
    std::function<void(std::string_view line)> write_stderr;
    /// Runs a blocking job and waits for it (the blocking pool); at once when
    /// empty.
    std::function<void(std::function<void()>)> blocking;
    /// The steady clock and the wall clock in milliseconds; the system's when
    /// empty.
    std::function<Clock::time_point()> now;
    /// Waits for the time or the stop; false once the stop is raised. The
    /// stop's own wait when empty (tests pair it with now to drive a clock).
    std::function<bool(std::chrono::milliseconds)> pause;
    std::function<uint64_t()> now_millis;
    /// The application's exit: every wait ends and the loop returns. Required.
    const base::Stop *stop = nullptr;
    Timings timings;
  };

  explicit Updates(Deps deps);
  /// Raises nothing itself: the application raises deps.stop first; then
  /// waits for the tasks it started (the loop, the watch, the self-test,
  /// the agent's check and install, the backup removal).
  ~Updates();
  /// From now on no task starts (the agent's requests still get their
  /// answer, but a check or an install they ask for is not started); waits
  /// for the tasks already running. The application calls it at exit, after
  /// raising deps.stop and before the tray, the window and the agent go.
  void Close();
  Updates(const Updates &) = delete;
  Updates &operator=(const Updates &) = delete;

  UpdateState &state() { return state_; }
  const Deps &deps() const { return deps_; }

  // The state and its status.
  /// The ready update's status, else the installed version's (installs on
  /// quit), else the repository's; none when nothing is ready.
  std::optional<UpdateStatus> Status();
  /// "[updates] <text>" to standard error and the agent log.
  void LogLine(std::string_view text);

  // The check.
  /// Finds, downloads, checks and records a newer version; none when there
  /// is none; the error's text otherwise.
  base::Result<std::optional<UpdateStatus>> CheckForUpdate(bool explicit_check);
  /// The page's check_updates answer: "Quenlor <v> is up to date.", "Quenlor
  /// <v> is ready — restart to update." or "Update check failed: <error>".
  std::string CheckUpdatesAnswer();

  // The background loop.
  /// Starts the loop on a thread of the service's; it ends at the stop.
  void StartLoop();
  /// The loop's body (StartLoop runs it); returns at the stop.
  void RunLoop();
  bool AutoInstallAllowed();

  // The self-test switches.
  /// QUENLOR_UPDATE_SELFTEST_CRASH naming the running version ends the
  /// process with status 3.
  void SelftestCrashSwitch();
  /// QUENLOR_UPDATE_SELFTEST=apply starts the self-test unless an update
  /// already ran.
  void SelftestSwitch();
  void RunSelftest();

  // Install and relaunch.
  /// Installs what is ready. Ok means the restart was asked for (the
  /// process is about to end); the error's text otherwise.
  base::Status InstallUpdate(bool unattended);
  /// Why an unattended install must wait; none when it may run.
  std::optional<std::string> BusyReason();

  // The confirmation after the restart.
  void ConfirmUpdateOnStart();
  /// The watch (ConfirmUpdateOnStart starts it on a thread of the service's).
  void WatchAgentAfterUpdate(Pending p, std::string running_version);
  void ConfirmUpdate(const Pending &p, const std::string &version);
  bool MarkUpdateFailed(const Pending &p, const std::string &message);

  // The agent's requests.
  /// The answer to a "desktop_update" request; "check" and "apply" may start
  /// a task. Never waits.
  supervisor::DesktopUpdate
  HandleDesktopUpdate(const supervisor::IpcRequest &req);
  supervisor::DesktopUpdate DesktopUpdateStatus(const std::string &id);
  void PhoneCheckTask();
  void PhoneUpdateTask();

  /// Writes nothing and starts the watchdog program for the record.
  base::Status WriteWatchdog(WatchdogKind kind, const Pending &p);

private:
  struct Install;  // one run of InstallUpdate

  Clock::time_point Now() const;
  uint64_t NowMs() const;
  std::string ConfigDir() const;
  /// Waits for d or the stop; false once the stop is raised.
  bool Pause(std::chrono::milliseconds d) const;
  /// Runs fn on a thread of the service's; false (fn dropped) once Close
  /// has begun.
  bool Go(std::function<void()> fn);
  void Stderr(std::string_view line) const;
  /// The watchdog program that guards the record: for a file install whose
  /// watchdog program lies inside the install folder, the old version's copy
  /// at the same place in the backup (the package may lack it or bring a
  /// broken one); watchdog_program() otherwise.
  std::string WatchdogFor(const Pending &p) const;

  Deps deps_;
  UpdateState state_;
  std::mutex tasks_mu_;  // held to start a task and to close
  bool closed_ = false;  // under tasks_mu_
  base::ThreadSet tasks_;
};

/// The time since the user's last input, from the X server's screen-saver
/// extension on $DISPLAY; none without a server or the extension.
std::optional<std::chrono::milliseconds> UserIdleTime();

} // namespace quenlor::desktop::updates
