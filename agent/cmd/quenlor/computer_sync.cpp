#include "agent/cmd/quenlor/computer_sync.h"

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/cmd/quenlor/loadedpages.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/core/config.h"
#include "agent/internal/gitsync/freshen.h"
#include "agent/internal/gitsync/service.h"
#include "agent/internal/notify/notify.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/signal/signal.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {

std::shared_ptr<gitsync::Service> makeComputerSync(const core::Config& cfg, std::shared_ptr<peer::Manager> manager,
                                                   const std::shared_ptr<git::Service>& git,
                                                   const std::shared_ptr<git::Service>& userStoreGit,
                                                   const std::shared_ptr<files::Service>& filesRoot,
                                                   const std::shared_ptr<peer::Events>& events, PushSender push,
                                                   const base::Logger& log) {
  gitsync::Deps deps;
  deps.Dialler = std::move(manager);
  deps.Git = git;
  deps.UserStoreGit = userStoreGit;
  deps.Files = filesRoot;
  deps.ConfigDir = cfg.Dir();
  deps.Publish = events->Publisher();
  deps.Push = [push = std::move(push), log](std::string_view title, std::string_view body, std::string_view link,
                                            std::string_view key) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    n.Link = link;
    n.DedupeKey = key;
    if (auto st = push(n); !st) log.Warn("sync push failed", {{"err", st.error()}});
  };
  deps.APIURL = cfg.APIURL;
  deps.DeviceToken = cfg.DeviceToken;
  deps.DeviceID = cfg.DeviceID;
  deps.Log = log.Component("peer");
  return gitsync::NewService(std::move(deps));
}

void wireComputerSync(const std::shared_ptr<git::Service>& git, const std::shared_ptr<gitsync::Service>& computerSync,
                      chats::Turns& turns) {
  std::weak_ptr<gitsync::Service> weak = computerSync;
  if (git) gitsync::InstallSyncHooks(*git, computerSync, gitsync::FreshenWait(base::Getenv("QUENLOR_FRESHEN_WAIT")));
  chats::TurnSync sync;
  sync.FreshenBase = [weak](const std::string& repo, std::chrono::nanoseconds wait) {
    if (auto s = weak.lock()) s->FreshenBase(repo, wait);
  };
  sync.AutoSyncEnabled = [weak](std::string_view project) {
    auto s = weak.lock();
    return s && s->AutoSyncEnabled(project);
  };
  sync.FreshenWorktree = [weak](std::string_view worktree, std::string_view branch) {
    auto s = weak.lock();
    return s ? s->FreshenWorktree(worktree, branch) : std::string();
  };
  turns.SetTurnSync(std::move(sync));
}

void wireOnConnect(signal::Client& signalling, std::weak_ptr<automations::Engine> engine,
                   const std::shared_ptr<gitsync::Service>& computerSync, const base::Stop& stop,
                   std::shared_ptr<StartupRelease> startup) {
  std::weak_ptr<gitsync::Service> weak = computerSync;
  auto first = std::make_shared<std::once_flag>();
  signalling.SetOnConnect([engine = std::move(engine), weak, stop, startup = std::move(startup), first] {
    if (auto e = engine.lock()) e->SendRoutes();
    // A task of its own: the connection's hooks are waited for when the
    // signalling client stops, and a catch-up can take minutes.
    std::thread([weak, stop] {
      base::SetThreadName("sync.catchup");
      if (auto s = weak.lock()) s->CatchUp(stop);
    }).detach();
    std::call_once(*first, [&] { startup->Done(); });
  });
}

}  // namespace quenlor::cmd
