// Install and relaunch: what is ready (a checked package, a version the
// package manager already installed, or one the repository offers through
// the Linux update helper) is installed in a way that can be undone, and the
// application restarts into it; and whether an unattended install may run
// now.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::updates {

namespace {

constexpr size_t kValueLimit = 200;

std::string Clean(std::string_view text) { return SanitizeScriptValue(text, kValueLimit); }

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Whether path is folder or lies inside it (compared as written).
bool Within(const std::string& path, const std::string& folder) {
  return path == folder || base::HasPrefix(path, WithSlash(folder));
}

// The real path of something that may not exist yet, or whose last part is
// a link that gets replaced: its folder resolved, its own name kept.
std::string RealBeside(const std::string& path) {
  return base::JoinPath(RealPath(base::DirName(path)), base::PathBase(path));
}

// Where path lies inside folder, relative to it (links resolved, else as
// written); none when it lies elsewhere or is the folder itself.
std::optional<std::string> RelativeInside(const std::string& path, const std::string& folder) {
  for (const auto& [p, f] : {std::pair{RealBeside(path), RealPath(folder)}, std::pair{path, folder}}) {
    if (p != f && Within(p, f)) return p.substr(WithSlash(f).size());
  }
  return std::nullopt;
}

// Puts the backup copy back in the install folder's place after a package
// was installed there: the copy is made beside the folder first, then the
// two are exchanged in one step. False when the folder could not be put
// back.
bool RestoreBackup(const std::string& backup, const std::string& install_dir) {
  const std::string staging = install_dir + ".restore";
  RemovePath(staging);
  if (!CopyDir(backup, staging) || !SwapFolders(staging, install_dir)) {
    RemovePath(staging);
    return false;
  }
  RemovePath(staging);  // the new version
  return true;
}

// Why the watchdog program at path can't be started; none when it can.
std::optional<std::string> CannotStart(const std::string& path) {
  if (path.empty()) return "couldn't start the update safety check: no watchdog program";
  if (::access(path.c_str(), X_OK) == 0) return std::nullopt;
  const int err = errno;
  return base::Format("couldn't start the update safety check: %s", std::strerror(err));
}

}  // namespace

/// One run of InstallUpdate: what is installed and how, the record that
/// guards it, and the steps that undo it when it ends early.
struct Updates::Install {
  Updates& u;
  // What to install: the ready update (taken out), else the version the
  // package manager installed, else the one the repository offers.
  std::optional<ReadyUpdate> ready;
  std::optional<std::string> installed;
  std::optional<std::string> repo;
  std::string to;
  bool agent_was_running = false;
  // The kind: the repository's package through the helper, the checked
  // package into the install folder, or only a restart.
  bool package_install = false;
  bool file_install = false;
  std::string program;
  std::string install_dir;
  std::string cfg;
  std::string pending_path;
  std::string relaunch_path;
  Pending p;
  std::string backup;

  /// Takes what to install; false when nothing is.
  bool Take() {
    ready = u.state_.ready.Exchange(std::nullopt);
    if (!ready) {
      installed = u.state_.installed_version.Get();
      if (!installed) repo = u.state_.repo_version.Get();
    }
    if (!ready && !installed && !repo) return false;
    agent_was_running = u.deps_.agent_state && u.deps_.agent_state() == supervisor::State::kRunning;
    to = ready ? ready->update.version : installed ? *installed : *repo;
    return true;
  }

  /// Puts the taken update back (a check's newer find meanwhile is dropped).
  void PutBack() {
    if (ready) u.state_.ready.Set(std::move(*ready));
    ready.reset();
  }

  base::Status NotInstalled(std::string_view why) {
    PutBack();
    return base::Fail(base::Format("Update %s wasn't installed: %s.", Clean(to), Clean(why)));
  }

  /// Decides the kind and refuses what could not be finished or undone.
  base::Status ChooseKind() {
    const Deps& d = u.deps_;
    package_install = d.helper && d.helper->PackageOrigin().has_value() && d.helper->Allowed();
    const std::optional<std::string> path = d.program_path ? d.program_path() : std::nullopt;
    // The restart starts the program at its path; without one there is no
    // way back into the application.
    if (!path) return NotInstalled("the path of the running program is unknown");
    program = *path;
    if (ready) {
      install_dir = base::DirName(program);
      file_install = !package_install && !install_dir.empty() && install_dir != program;
    }
    // The records carry the paths as text: a name that is no text would
    // reach the watchdog changed, and it would act on another path.
    if ((file_install && !base::ValidUTF8(install_dir)) || (package_install && !base::ValidUTF8(program))) {
      return NotInstalled("this copy of Quenlor can't update itself: its folder's name is not valid text");
    }
    if (file_install) {
      // Only the application's own folder is backed up and replaced.
      if (auto ok = CheckOwnInstallFolder(install_dir); !ok) {
        return NotInstalled("this copy of Quenlor can't update itself: " + ok.error().message());
      }
    }
    // The watchdog starts right before the restart, once the new version is
    // in place; a program that can't be started is found out before
    // anything is changed.
    const std::string watchdog = d.watchdog_program ? d.watchdog_program() : std::string();
    if (file_install || package_install) {
      if (auto why = CannotStart(watchdog)) return NotInstalled(*why);
    }
    return {};
  }

  /// Copies the install folder aside and names it in the record.
  base::Status BackUp() {
    std::string last = base::PathBase(install_dir);
    if (last.empty() || last == "/" || last == ".") last = "Quenlor";
    const std::string backup_path = base::JoinPath(base::JoinPath(cfg, kBackupDir), last);
    // A configuration folder inside the install folder would be copied
    // into itself, and replaced with the folder.
    const std::string real_install = RealPath(install_dir);
    if (Within(WithSlash(cfg), WithSlash(install_dir)) || Within(RealPath(cfg), real_install)) {
      return NotInstalled(
          "couldn't back up the current version: the configuration folder is inside the install folder");
    }
    if (auto ok = base::MkdirAll(base::DirName(backup_path)); !ok) {
      return NotInstalled("couldn't back up the current version: " + ok.error().message());
    }
    // The backup is removed and made anew: it must never be the running
    // installation, nor hold it, nor lie inside it.
    const std::string real_backup = RealBeside(backup_path);
    if (Within(real_install, real_backup)) {
      return NotInstalled("couldn't back up the current version: the install folder is inside the backup folder");
    }
    if (Within(real_backup, real_install)) {
      return NotInstalled("couldn't back up the current version: the backup folder is inside the install folder");
    }
    backup = backup_path;
    RemovePath(backup);
    if (auto ok = CopyDir(install_dir, backup); !ok) {
      RemovePath(backup);
      return NotInstalled("couldn't back up the current version: " + ok.error().message());
    }
    p.backup = base::RepairUTF8(backup);
    p.target = base::RepairUTF8(install_dir);
    // The old version's watchdog guards the new one: the package may lack
    // it or bring one that doesn't run.
    if (auto why = CannotStart(u.WatchdogFor(p))) {
      RemovePath(backup);
      return NotInstalled(*why);
    }
    return {};
  }

  /// Writes the pending record (with the backup for a file install).
  base::Status Record() {
    cfg = u.ConfigDir();
    (void)base::MkdirAll(cfg);
    RemovePath(UpdateFile(cfg, kRollbackFile));
    RemovePath(UpdateFile(cfg, kNewPidFile));
    pending_path = UpdateFile(cfg, kPendingFile);
    relaunch_path = UpdateFile(cfg, kRelaunchFile);
    p.from = u.deps_.version;
    p.to = to;
    p.at = u.NowMs();
    p.agent = agent_was_running;
    if (file_install) {
      if (auto ok = BackUp(); !ok) return ok;
    } else if (package_install) {
      p.package = true;
      p.target = base::RepairUTF8(program);
    }
    if (auto ok = WritePending(cfg, p); !ok) return NotInstalled(ok.error().message());
    return {};
  }

  /// Notes how to come back after an unattended install and stops the agent.
  void StopAgent(bool unattended) {
    if (unattended) {
      const bool shown = u.deps_.main_window_visible && u.deps_.main_window_visible();
      (void)base::WriteFileAtomic(relaunch_path, RelaunchJSON({.agent = agent_was_running, .window = shown}));
    }
    if (u.deps_.stop_agent) u.deps_.stop_agent();
  }

  void AgentBack() {
    if (agent_was_running && u.deps_.start_agent) u.deps_.start_agent();
  }

  /// Undoes the bookkeeping of an install that ends before the agent is
  /// touched.
  void UndoPending() {
    RemovePath(pending_path);
    if (!backup.empty()) RemovePath(backup);
  }

  /// A failure after the agent was stopped: recorded, the agent back.
  base::Status Failed(const std::string& m) {
    RecordInstallFailure(cfg, p, m);
    RemovePath(relaunch_path);
    PutBack();
    AgentBack();
    return base::Fail(m);
  }

  /// The restart wasn't accepted: the application is closing without it.
  /// The pending record goes (a watchdog that started ends with it).
  base::Status Closing() {
    RemovePath(pending_path);
    RemovePath(relaunch_path);
    AgentBack();
    return NotInstalled("the application is closing");
  }

  bool Restart() { return u.deps_.restart && u.deps_.restart(program); }

  /// The package manager has replaced the program already when this runs;
  /// without a watchdog nothing could act on the record, so it goes.
  void StartPackageWatchdog() {
    if (auto ok = u.WriteWatchdog(WatchdogKind::kPackage, p); !ok) {
      RemovePath(pending_path);
      u.LogLine("couldn't start the update safety check: " + Clean(ok.error().message()));
    }
  }

  /// The new version is in place but won't run under a watchdog: the old one
  /// goes back and the update is offered again. When the old one can't be
  /// put back the new one stays, unguarded, and the update is used up; the
  /// backup is the only copy of the old version and stays.
  base::Status PutOldBack(const std::string& why) {
    if (!RestoreBackup(backup, install_dir)) {
      p.backup.clear();
      ready.reset();
      return Failed(base::Format("Update %s failed to install: %s; the previous version couldn't be put back",
                                 Clean(to), Clean(why)));
    }
    UndoPending();
    RemovePath(relaunch_path);
    AgentBack();
    return NotInstalled(why);
  }

  /// A version the package manager installed or the repository offers:
  /// installed through the helper when needed, then the restart.
  base::Status FromRepository() {
    if (!installed && repo) {
      auto out = u.deps_.helper->Run({"install", *repo});
      if (!out)
        return Failed(base::Format("Update %s failed to install: %s", Clean(*repo), Clean(out.error().message())));
      u.state_.repo_version.Set(std::nullopt);
    }
    if (package_install) StartPackageWatchdog();
    if (!Restart()) return Closing();
    return {};
  }

  /// The checked package: installed into the install folder, the watchdog
  /// started, then the restart.
  base::Status FromPackage() {
    if (auto ok = InstallPackage(u.deps_.feed, ready->update, ready->package->path(), install_dir); !ok) {
      return Failed(base::Format("Update %s failed to install: %s", Clean(to), Clean(ok.error().message())));
    }
    if (file_install) {
      if (auto ok = u.WriteWatchdog(WatchdogKind::kFile, p); !ok) {
        return PutOldBack("couldn't start the update safety check: " + ok.error().message());
      }
      if (!Restart()) return PutOldBack("the application is closing");
      ready.reset();
      return {};
    }
    if (package_install) StartPackageWatchdog();
    if (!Restart()) return Closing();
    ready.reset();
    return {};
  }
};

base::Status Updates::InstallUpdate(bool unattended) {
  // One install at a time; the second finds nothing to install.
  if (state_.installing.exchange(true)) return base::Fail("No update is ready.");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{state_.installing};

  Install run{*this};
  if (!run.Take()) return base::Fail("No update is ready.");
  // At quit nothing is started that the restart would have to finish.
  if (deps_.stop && deps_.stop->Raised()) return run.NotInstalled("the application is closing");
  if (auto ok = run.ChooseKind(); !ok) return ok;
  if (auto ok = run.Record(); !ok) return ok;
  run.StopAgent(unattended);
  return run.ready ? run.FromPackage() : run.FromRepository();
}

std::optional<std::string> Updates::BusyReason() {
  busy::Busy* b = deps_.busy;
  if (b && b->Jobs() > 0) return "desktop task";
  if (b && b->SignInRunning()) return "sign-in";
  const bool shown = deps_.main_window_visible && deps_.main_window_visible();
  if (shown && deps_.main_window_focused && deps_.main_window_focused()) {
    const auto idle = deps_.user_idle_time ? deps_.user_idle_time() : std::nullopt;
    if (!idle || *idle < deps_.timings.window_idle) return "window in use";
  }
  const auto state = deps_.agent_state ? deps_.agent_state() : supervisor::State::kStopped;
  if (state == supervisor::State::kStarting) return "agent starting";
  if (state != supervisor::State::kRunning) return std::nullopt;
  const auto report = b ? b->FreshReport() : std::nullopt;
  if (!report) return "agent not reporting";
  if (report->reasons.empty()) return std::nullopt;
  return base::Join(report->reasons, ',');
}

std::string Updates::WatchdogFor(const Pending& p) const {
  const std::string program = deps_.watchdog_program ? deps_.watchdog_program() : std::string();
  if (program.empty() || p.package || p.backup.empty() || p.target.empty()) return program;
  if (auto rel = RelativeInside(program, p.target)) return base::JoinPath(p.backup, *rel);
  return program;
}

base::Status Updates::WriteWatchdog(WatchdogKind kind, const Pending& p) {
  const std::string program = WatchdogFor(p);
  if (program.empty()) return base::Fail("no watchdog program");
  const std::optional<std::string> self = deps_.program_path ? deps_.program_path() : std::nullopt;
  return StartWatchdog(program, WatchdogEnv(ConfigDir(), kind, p, deps_.timings.watchdog_wait, self.value_or("")));
}

}  // namespace quenlor::desktop::updates
