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

}  // namespace

base::Status Updates::InstallUpdate(bool unattended) {
  // One install at a time; the second finds nothing to install.
  if (state_.installing.exchange(true)) return base::Fail("No update is ready.");
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{state_.installing};

  // What to install: the ready update is taken out; the other two are read.
  std::optional<ReadyUpdate> ready = state_.ready.Exchange(std::nullopt);
  std::optional<std::string> installed;
  std::optional<std::string> repo;
  if (!ready) {
    installed = state_.installed_version.Get();
    if (!installed) repo = state_.repo_version.Get();
  }
  if (!ready && !installed && !repo) return base::Fail("No update is ready.");

  const bool agent_was_running = deps_.agent_state && deps_.agent_state() == supervisor::State::kRunning;
  const std::string to = ready ? ready->update.version : installed ? *installed : *repo;

  // Puts the taken update back (a check's newer find meanwhile is dropped).
  auto put_back = [&] {
    if (ready) state_.ready.Set(std::move(*ready));
    ready.reset();
  };
  auto not_installed = [&](std::string_view why) -> base::Status {
    put_back();
    return base::Fail(base::Format("Update %s wasn't installed: %s.", Clean(to), Clean(why)));
  };
  // At quit nothing is started that the restart would have to finish.
  if (deps_.stop && deps_.stop->Raised()) return not_installed("the application is closing");

  // The kind: the repository's package through the helper, the checked
  // package into the install folder, or only a restart.
  const bool package_install = deps_.helper && deps_.helper->PackageOrigin().has_value() && deps_.helper->Allowed();
  const std::optional<std::string> program = deps_.program_path ? deps_.program_path() : std::nullopt;
  std::string install_dir;
  bool file_install = false;
  if (ready && program) {
    install_dir = base::DirName(*program);
    file_install = !package_install && !install_dir.empty() && install_dir != *program;
  }
  // The restart starts the program at its path; without one there is no
  // way back into the application.
  if (!program) return not_installed("the path of the running program is unknown");
  // The records carry the paths as text: a name that is no text would
  // reach the watchdog changed, and it would act on another path.
  if ((file_install && !base::ValidUTF8(install_dir)) || (package_install && !base::ValidUTF8(*program))) {
    return not_installed("this copy of Quenlor can't update itself: its folder's name is not valid text");
  }
  if (file_install) {
    // Only the application's own folder is backed up and replaced.
    if (auto ok = CheckOwnInstallFolder(install_dir); !ok) {
      return not_installed("this copy of Quenlor can't update itself: " + ok.error().message());
    }
  }
  // The watchdog starts right before the restart, once the new version is
  // in place; a program that can't be started is found out before anything
  // is changed.
  const std::string watchdog = deps_.watchdog_program ? deps_.watchdog_program() : std::string();
  auto cannot_start = [](const std::string& path) -> std::optional<std::string> {
    if (path.empty()) return "couldn't start the update safety check: no watchdog program";
    if (::access(path.c_str(), X_OK) == 0) return std::nullopt;
    const int err = errno;
    return base::Format("couldn't start the update safety check: %s", std::strerror(err));
  };
  if (file_install || package_install) {
    if (auto why = cannot_start(watchdog)) return not_installed(*why);
  }

  const std::string cfg = ConfigDir();
  (void)base::MkdirAll(cfg);
  RemovePath(UpdateFile(cfg, kRollbackFile));
  RemovePath(UpdateFile(cfg, kNewPidFile));
  const std::string pending_path = UpdateFile(cfg, kPendingFile);

  Pending p;
  p.from = deps_.version;
  p.to = to;
  p.at = NowMs();
  p.agent = agent_was_running;
  std::string backup;
  if (file_install) {
    std::string last = base::PathBase(install_dir);
    if (last.empty() || last == "/" || last == ".") last = "Quenlor";
    const std::string backup_path = base::JoinPath(base::JoinPath(cfg, kBackupDir), last);
    // A configuration folder inside the install folder would be copied
    // into itself, and replaced with the folder.
    const std::string real_install = RealPath(install_dir);
    if (Within(WithSlash(cfg), WithSlash(install_dir)) || Within(RealPath(cfg), real_install)) {
      return not_installed(
          "couldn't back up the current version: the configuration folder is inside the install folder");
    }
    if (auto ok = base::MkdirAll(base::DirName(backup_path)); !ok) {
      return not_installed("couldn't back up the current version: " + ok.error().message());
    }
    // The backup is removed and made anew: it must never be the running
    // installation, nor hold it, nor lie inside it.
    const std::string real_backup = RealBeside(backup_path);
    if (Within(real_install, real_backup)) {
      return not_installed("couldn't back up the current version: the install folder is inside the backup folder");
    }
    if (Within(real_backup, real_install)) {
      return not_installed("couldn't back up the current version: the backup folder is inside the install folder");
    }
    backup = backup_path;
    RemovePath(backup);
    if (auto ok = CopyDir(install_dir, backup); !ok) {
      RemovePath(backup);
      return not_installed("couldn't back up the current version: " + ok.error().message());
    }
    p.backup = base::RepairUTF8(backup);
    p.target = base::RepairUTF8(install_dir);
    // The old version's watchdog guards the new one: the package may lack
    // it or bring one that doesn't run.
    if (auto why = cannot_start(WatchdogFor(p))) {
      RemovePath(backup);
      return not_installed(*why);
    }
  } else if (package_install) {
    p.package = true;
    p.target = base::RepairUTF8(*program);
  }
  if (auto ok = WritePending(cfg, p); !ok) return not_installed(ok.error().message());

  // Undoes the bookkeeping of an install that ends before the agent is
  // touched.
  auto undo_pending = [&] {
    RemovePath(pending_path);
    if (!backup.empty()) RemovePath(backup);
  };

  // The package manager has replaced the program already when this runs;
  // without a watchdog nothing could act on the record, so it goes.
  auto start_package_watchdog = [&](const Pending& rec) {
    if (auto ok = WriteWatchdog(WatchdogKind::kPackage, rec); !ok) {
      RemovePath(pending_path);
      LogLine("couldn't start the update safety check: " + Clean(ok.error().message()));
    }
  };

  const std::string relaunch_path = UpdateFile(cfg, kRelaunchFile);
  if (unattended) {
    const bool shown = deps_.main_window_visible && deps_.main_window_visible();
    (void)base::WriteFileAtomic(relaunch_path, RelaunchJSON({.agent = agent_was_running, .window = shown}));
  }
  if (deps_.stop_agent) deps_.stop_agent();
  auto agent_back = [&] {
    if (agent_was_running && deps_.start_agent) deps_.start_agent();
  };

  // A failure after the agent was stopped: recorded, the agent back.
  auto failed = [&](const std::string& m) -> base::Status {
    RecordInstallFailure(cfg, p, m);
    RemovePath(relaunch_path);
    put_back();
    agent_back();
    return base::Fail(m);
  };
  // The restart wasn't accepted: the application is closing without it.
  // The pending record goes (a watchdog that started ends with it).
  auto closing = [&]() -> base::Status {
    RemovePath(pending_path);
    RemovePath(relaunch_path);
    agent_back();
    return not_installed("the application is closing");
  };
  auto restart = [&] { return deps_.restart && deps_.restart(*program); };

  if (!ready) {
    if (!installed && repo) {
      auto out = deps_.helper->Run({"install", *repo});
      if (!out)
        return failed(base::Format("Update %s failed to install: %s", Clean(*repo), Clean(out.error().message())));
      state_.repo_version.Set(std::nullopt);
    }
    if (package_install) start_package_watchdog(p);
    if (!restart()) return closing();
    return {};
  }

  const std::string version = ready->update.version;
  if (auto ok = InstallPackage(deps_.feed, ready->update, ready->package->path(), install_dir); !ok) {
    return failed(base::Format("Update %s failed to install: %s", Clean(version), Clean(ok.error().message())));
  }
  // The new version is in place but won't run under a watchdog: the old one
  // goes back and the update is offered again. When the old one can't be
  // put back the new one stays, unguarded, and the update is used up; the
  // backup is the only copy of the old version and stays.
  auto put_old_back = [&](const std::string& why) -> base::Status {
    if (!RestoreBackup(backup, install_dir)) {
      p.backup.clear();
      ready.reset();
      return failed(base::Format("Update %s failed to install: %s; the previous version couldn't be put back",
                                 Clean(version), Clean(why)));
    }
    undo_pending();
    RemovePath(relaunch_path);
    agent_back();
    return not_installed(why);
  };
  if (file_install) {
    if (auto ok = WriteWatchdog(WatchdogKind::kFile, p); !ok) {
      return put_old_back("couldn't start the update safety check: " + ok.error().message());
    }
    if (!restart()) return put_old_back("the application is closing");
    ready.reset();
    return {};
  }
  if (package_install) start_package_watchdog(p);
  if (!restart()) return closing();
  ready.reset();
  return {};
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
