#include "agent/cmd/quenlor/files_git.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/cmd/quenlor/daemon.h"
#include "agent/cmd/quenlor/wsservice.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/pkgshare/pkgshare.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/workspaces/workspaces.h"
#include "agent/internal/wtseed/wtseed.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::cmd {

std::shared_ptr<files::Service> openFiles(const core::Config& cfg, const base::Logger& log) {
  if (!cfg.Features.Files) return nullptr;
  auto made = files::Service::New(cfg.Files.Root);
  if (!made) {
    log.Error("files feature disabled: root unavailable", {{"root", cfg.Files.Root}, {"err", made.error()}});
    return nullptr;
  }
  std::vector<files::OpenedApp> linked;
  for (const core::LinkedApp& l : cfg.Files.Linked) linked.push_back({l.Path, l.Name, l.Moved});
  (*made)->SetExtras(cfg.Files.PreviousRoots, linked);
  return *made;
}

core::Features effectiveFeatures(const core::Config& cfg, const std::shared_ptr<files::Service>& filesRoot) {
  core::Features on = cfg.Features;
  if (!filesRoot) on.Files = false;
  if (!on.Files) on.Git = false;
  return on;
}

std::shared_ptr<git::AuthStore> openGitAuth(const core::Config& cfg, const core::Features& on,
                                            const base::Logger& log) {
  if (!on.Git) return nullptr;
  git::HostOptions opts;
  opts.log = log.Component("git");
  auto made = git::NewAuth(cfg.Dir(), std::move(opts));
  if (!made) {
    log.Error("git auth disabled", {{"err", made.error()}});
    return nullptr;
  }
  return *made;
}

pkgshare::Deps managedSharerDeps(const std::string& home, std::optional<base::Logger> log) {
  pkgshare::Deps d;
  d.Socket = "/run/quenlor/share.sock";
  if (!home.empty()) d.State = base::JoinPath(base::JoinPath(home, ".quenlor"), "shared-packages");
  d.Prebuilt = "/opt/quenlor/prebuilt-deps";
  d.OpenUnder = [inUseLog = log.value_or(base::Logger())](const std::vector<std::string>& folders) {
    workspaces::OpenAnswer a = workspaces::openUnderProc(folders, inUseLog);
    return std::make_pair(a.paths, a.ok);
  };
  d.Log = std::move(log);
  return d;
}

std::shared_ptr<pkgshare::Sharer> makeSharer(const core::Features& on,
                                             const std::shared_ptr<files::Service>& filesRoot,
                                             const base::Logger& log) {
  if (!managed() || !on.Git || !filesRoot) return nullptr;
  pkgshare::Deps d = managedSharerDeps(base::HomeDir().value_or(""), log.Component("pkgshare"));
  d.Dirs = [root = filesRoot->Root()] { return foldersToShare(root); };
  return std::make_shared<pkgshare::Sharer>(std::move(d));
}

std::shared_ptr<git::Service> openGit(const core::Features& on, const std::shared_ptr<files::Service>& filesRoot,
                                      std::shared_ptr<const git::Auth> auth,
                                      const std::shared_ptr<pkgshare::Sharer>& sharer, const base::Stop& stop,
                                      const base::Logger& log) {
  if (!on.Git || !filesRoot) return nullptr;
  std::shared_ptr<git::Service> svc = ctl::NewFilesGit(filesRoot, std::move(auth));
  // A repository's hooks and filters are programs: they run only where the
  // agent may run programs at all.
  svc->exec_allowed = on.Exec;
  // A new chat worktree gets its repository's ignored folders (installed
  // dependencies, build caches) as copy-on-write clones, in the background;
  // where installs are shared, a sharing pass follows on the same task.
  svc->OnWorktreeAdded = [seedLog = log.Component("wtseed"), sharer, stop](const std::string& repo,
                                                                          const std::string& worktree) {
    std::function<void()> then;
    if (sharer)
      then = [sharer, stop] { telemetry::Recover("pkgshare.Pass", [&] { (void)sharer->Pass(stop); }); };
    wtseed::SeedAsync(repo, worktree, seedLog, std::move(then));
  };
  // A worktree's shared installs are unmounted before the worktree goes.
  if (sharer)
    svc->BeforeWorktreeRemove = [sharer](const std::string& dir) { return sharer->UnmountUnder(dir); };
  return svc;
}

std::shared_ptr<files::Service> openUserStore(const core::Config& cfg, const core::Features& on,
                                              const base::Logger& log) {
  if (!on.Git) return nullptr;
  const std::string dir = base::JoinPath(cfg.Dir(), "user-store");
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    log.Warn("personal store unavailable for sync", {{"err", st.error()}});
    return nullptr;
  }
  auto made = files::Service::New(dir);
  if (!made) {
    log.Warn("personal store unavailable for sync", {{"err", made.error()}});
    return nullptr;
  }
  return *made;
}

std::shared_ptr<git::Service> openUserStoreGit(const core::Features& on, const std::shared_ptr<git::Service>& git,
                                               const std::shared_ptr<files::Service>& userStore,
                                               std::shared_ptr<const git::Auth> auth) {
  if (!git || !userStore) return nullptr;
  std::shared_ptr<git::Service> svc = ctl::NewFilesGit(userStore, std::move(auth));
  svc->exec_allowed = on.Exec;
  return svc;
}

}  // namespace quenlor::cmd
