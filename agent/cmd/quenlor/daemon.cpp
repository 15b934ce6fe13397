#include "agent/cmd/quenlor/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <google/protobuf/stubs/logging.h>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/commands.h"
#include "agent/cmd/quenlor/emulators.h"
#include "agent/cmd/quenlor/headless_tasks.h"
#include "agent/cmd/quenlor/automations_setup.h"
#include "agent/cmd/quenlor/integrations_setup.h"
#include "agent/cmd/quenlor/loadedpages.h"
#include "agent/cmd/quenlor/hooks.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/cmd/quenlor/installtool_setup.h"
#include "agent/cmd/quenlor/signalhooks.h"
#include "agent/cmd/quenlor/storage.h"
#include "agent/cmd/quenlor/wsservice.h"
#include "agent/internal/chats/deskchats.h"
#include "agent/internal/chats/exec_channels.h"
#include "agent/internal/chats/projectagents.h"
#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/ctl/ctl_channels.h"
#include "agent/internal/ctl/ctl_hosting.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/desktopbusy/busy.h"
#include "agent/internal/desktopbusy/heartbeat.h"
#include "agent/internal/desktopipc/broker.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/files/files.h"
#include "agent/internal/forward/forward.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hostingops/hostingops.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/gitsync/service.h"
#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/keys/keys.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/offlineexport/offlineexport.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/local/local.h"
#include "agent/internal/peer/router.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/remote/jobs.h"
#include "agent/internal/signal/signal.h"
#include "agent/internal/starters/starters.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/storagetool/storagetool.h"
#include "agent/internal/strays/strays.h"
#include "agent/internal/pkgshare/pkgshare.h"
#include "pkg/base/platform.h"
#include "agent/internal/bgjobs/bgjobs.h"
#include "agent/internal/telemetry/loghook.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/term/manager.h"
#include "agent/internal/trash/trash.h"
#include "agent/internal/usagetime/usagetime.h"
#include "agent/internal/voice/voice.h"
#include "agent/internal/warmrun/warmrun.h"
#include "agent/internal/wtseed/wtseed.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::cmd {

using namespace std::chrono_literals;

namespace {

// How long after the start the migration of existing chat worktrees waits.
constexpr std::chrono::seconds kWorktreeMigrationDelay{120};

// How the agent runs: under the desktop application, on a managed cloud
// computer, or on its own. Each switch compares the whole value.
bool desktopIPC() {
  std::string v = base::Getenv("QUENLOR_DESKTOP_IPC");
  return v == "1" || v == "2";
}
bool managed() { return base::Getenv("QUENLOR_MANAGED") == "1"; }

// The protocol library reports undecodable input (a client's string with
// invalid UTF-8) on its own; such input is handled and answered by us, so its
// lines go to the debug log instead of raw standard error.
void protobufLog(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  base::DefaultLogger().Debug("protobuf", {{"level", static_cast<int>(level)}, {"msg", message}});
}

}  // namespace

std::string agentHost() {
  if (desktopIPC()) return "desktop";
  if (managed()) return "cloud";
  return "headless";
}

namespace {

// The phone clients of the events fan-out, as the early starts see them.
// Held weakly: the early starts' hooks reach the fan-out from their own
// tasks, which must never be where the last owner lets the starts go.
class WarmClients : public peer::ClientWarmUp {
 public:
  explicit WarmClients(std::weak_ptr<warmrun::Manager> warm) : warm_(std::move(warm)) {}
  void SetClient(const peer::DataChannel* client, bool open, std::string_view platform, bool start) override {
    if (auto w = warm_.lock()) w->SetClient(client, warmrun::Client{open, std::string(platform)}, start);
  }
  void DropClient(const peer::DataChannel* client) override {
    if (auto w = warm_.lock()) w->DropClient(client);
  }

 private:
  std::weak_ptr<warmrun::Manager> warm_;
};

// The speech service as the control channels call it: each call runs under
// the daemon's stop, so that a shutdown ends a call that waits on the worker.
class VoiceCalls : public ctl::VoiceService {
 public:
  VoiceCalls(std::shared_ptr<voice::Service> svc, base::Stop stop) : svc_(std::move(svc)), stop_(std::move(stop)) {}
  base::Result<ctl::VoiceAnswer> Call(std::string_view op, std::string_view json, std::string_view audio) override {
    auto r = svc_->Call(stop_, op, json, audio);
    if (!r) return base::Fail(r.error());
    return ctl::VoiceAnswer{std::move(r->json), std::move(r->audio)};
  }

 private:
  std::shared_ptr<voice::Service> svc_;
  base::Stop stop_;
};

// The files service on the projects folder, when the files switch is on and
// the folder can be opened, with the configuration's earlier projects
// folders and opened folders as its mounts; none otherwise.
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

// The personal store's folder in the configuration folder, served like a
// files root as the path resolver of the git service that syncs it; none
// without git or when it cannot be made.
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

// The source-host sign-in over the configuration folder, when the git
// switch is on; none (and git runs without a stored sign-in) when its
// askpass script cannot be written.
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

// The git service over the projects folder, when the git switch is on (it
// is off without a files service): request paths are the files service's
// view paths. auth and sharer may be null.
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

// Once, 120 seconds after the start (nothing when the daemon stops sooner):
// the files of existing chat worktrees that equal their main checkout's are
// shared with it, and the marker in the configuration folder keeps it from
// running again.
std::thread startWorktreeMigration(const std::shared_ptr<files::Service>& filesRoot,
                                   const std::shared_ptr<git::Service>& gitService, const core::Config& cfg,
                                   const base::Stop& stop, const base::Logger& log) {
  if (!filesRoot || !gitService) return {};
  return std::thread([stop, root = filesRoot->Root(), marker = base::JoinPath(cfg.Dir(), "wtseed-migrated"),
                      seedLog = log.Component("wtseed")] {
    telemetry::Recover("wtseed.MigrateExisting", [&] {
      if (stop.WaitFor(kWorktreeMigrationDelay)) return;
      wtseed::MigrateExisting(root, marker, seedLog, &stop);
    });
  });
}

// Once, in the background: the guide documents brought up to date (an
// upgraded program replaces the texts an older one wrote), then, unless its
// marker in the configuration folder says it was done, the files root
// walked for what older versions left in its projects. The stop ends the
// walk early, and an unfinished walk runs again at the next start.
std::thread startGuideCleanup(const std::shared_ptr<files::Service>& filesRoot,
                              std::shared_ptr<const framework::Guides> guides, const core::Config& cfg,
                              const base::Stop& stop, const base::Logger& log) {
  return std::thread([root = filesRoot ? filesRoot->Root() : std::string(), guides = std::move(guides),
                      marker = base::JoinPath(cfg.Dir(), "framework-cleanup-v3"), stop,
                      guideLog = log.Component("framework")] {
    telemetry::Recover("framework.Cleanup", [&] {
      guides->Write();
      if (root.empty() || base::FileExists(marker)) return;
      const int count = guides->Cleanup(root, &guideLog, stop);
      if (stop.Raised()) return;
      if (count > 0) guideLog.Info("removed Quenlor docs from projects", {{"count", count}});
      if (auto st = base::WriteFileAtomic(marker, "done\n", 0600); !st)
        guideLog.Warn("framework docs cleanup failed", {{"err", st.error()}});
    });
  });
}

// Once, in the background: the starter apps that were never written on
// this computer are written into the files root as projects of their own,
// each made a repository by the git service when there is one.
std::thread startStarterSeeding(const std::shared_ptr<files::Service>& filesRoot,
                                const std::shared_ptr<git::Service>& gitService, const core::Config& cfg,
                                const base::Logger& log) {
  if (!filesRoot) return {};
  starters::ReadyFn ready;
  if (gitService) ready = [gitService](const std::string& project) { return gitService->EnsureReady(project); };
  return std::thread([root = filesRoot->Root(), state = base::JoinPath(base::DirName(cfg.Path()), starters::kStateFile),
                      ready = std::move(ready), seedLog = log.Component("starters")] {
    telemetry::Recover("starters.Seed", [&] {
      starters::Seeded seeded = starters::Seed(root, state, ready, seedLog);
      if (!seeded.status) seedLog.Warn("starter projects not written", {{"err", seeded.status.error()}});
      if (seeded.written > 0) seedLog.Info("starter projects written", {{"count", seeded.written}});
      else if (seeded.status) seedLog.Debug("starter projects up to date");
    });
  });
}

// The tick of the work-time tracker that "QUENLOR_WORKTIME_TICK" sets (a
// duration such as "100ms"; its report period is then 30 ticks, as 30
// seconds are to 15 minutes); the tracker's own periods otherwise.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> workTimePeriods() {
  const std::string setting = base::Getenv("QUENLOR_WORKTIME_TICK");
  if (setting.empty()) return {};
  auto d = base::ParseDuration(setting);
  if (!d || *d <= std::chrono::nanoseconds::zero()) return {};
  return {*d, 30 * *d};
}

// The work-time tracker for the life of the daemon: what the busy reporter
// sees going on, by project of the files root.
std::thread startWorkTime(const std::shared_ptr<files::Service>& filesRoot,
                          const std::shared_ptr<desktopbusy::DesktopBusy>& busy, const base::Stop& stop,
                          const base::Logger& log) {
  usagetime::Options opts;
  const std::string root = filesRoot ? filesRoot->Root() : std::string();
  opts.Root = [root] { return root; };
  opts.Host = agentHost();
  opts.Sources.push_back([busy, root] {
    std::vector<usagetime::Activity> out;
    for (desktopbusy::Activity& a : busy->WorkActivities(root)) out.push_back({std::move(a.Kind), std::move(a.Dir)});
    return out;
  });
  std::tie(opts.Tick, opts.Flush) = workTimePeriods();
  opts.log = log.Component("usagetime");
  return std::thread([opts = std::move(opts), stop]() mutable {
    telemetry::Recover("usagetime", [&] { usagetime::Tracker(std::move(opts)).Run(stop); });
  });
}

// The switches as the daemon applies them: the configuration's, with files
// off when there is no files service and git off without files (git works
// inside the projects folder that the files service serves).
core::Features effectiveFeatures(const core::Config& cfg, const std::shared_ptr<files::Service>& filesRoot) {
  core::Features on = cfg.Features;
  if (!filesRoot) on.Files = false;
  if (!on.Files) on.Git = false;
  return on;
}

// The computer sync's hooks: before a chat branches from a project's base
// the base is freshened from the other computers (waiting as long as
// "QUENLOR_FRESHEN_WAIT" says), merged chat work saved on a base is hinted
// to them and pushed online, the turns the agent starts by itself freshen
// the base of their chat worktrees first (every signalling connection starts
// a catch-up over the projects with automatic sync on: wireOnConnect). The
// hooks hold the service weakly.
void wireComputerSync(const std::shared_ptr<git::Service>& gitService,
                      const std::shared_ptr<gitsync::Service>& computerSync, chats::Turns& agentTurns) {
  std::weak_ptr<gitsync::Service> weak = computerSync;
  if (gitService)
    gitsync::InstallSyncHooks(*gitService, computerSync, gitsync::FreshenWait(base::Getenv("QUENLOR_FRESHEN_WAIT")));
  chats::TurnSync turns;
  turns.FreshenBase = [weak](const std::string& repo, std::chrono::nanoseconds wait) {
    if (auto s = weak.lock()) s->FreshenBase(repo, wait);
  };
  turns.AutoSyncEnabled = [weak](std::string_view project) {
    auto s = weak.lock();
    return s && s->AutoSyncEnabled(project);
  };
  turns.FreshenWorktree = [weak](std::string_view worktree, std::string_view branch) {
    auto s = weak.lock();
    return s ? s->FreshenWorktree(worktree, branch) : std::string();
  };
  agentTurns.SetTurnSync(std::move(turns));
}

// The signalling client's connect hook: the automations' route table goes
// out first, then the computer sync starts its catch-up over the projects
// with automatic sync on, which ends once the daemon stops. Both are held
// weakly. The first connection ends one of the start-up jobs (the catch-up
// waits a while before it starts, so it is not one of them).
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

// The services of the channels that clients open, by label. The computer
// sync, held weakly, serves the sync channels; while it is absent they are
// closed.
void routeChannels(peer::Router& router, const std::shared_ptr<gitsync::Service>& computerSync,
                   const std::shared_ptr<ctl::Channels>& controls,
                   const std::shared_ptr<chats::ExecChannels>& execChannels, forward::Config forwards) {
  std::weak_ptr<gitsync::SyncService> sync = computerSync;
  router.Handle("ctl", [controls](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener,
                                  base::Logger log) {
    controls->Serve(std::move(ch), std::move(opener), std::move(log));
  });
  router.HandlePrefix(std::string(gitsync::kGitSyncLabelPrefix), gitsync::GitSyncChannels(sync));
  router.HandlePrefix(std::string(gitsync::kGitBundleLabelPrefix), gitsync::GitBundleChannels(sync));
  // The MCP proxy hands out credentials to whoever holds its secret; a
  // forward would carry a client's requests to it from outside.
  forwards.ReservedPorts = [proxy = execChannels->ReservedPorts(), also = std::move(forwards.ReservedPorts)] {
    std::vector<uint16_t> ports = also ? also() : std::vector<uint16_t>{};
    for (uint16_t p : proxy()) ports.push_back(p);
    return ports;
  };
  router.HandlePrefix("fwd-", [forwards](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>,
                                         base::Logger log) {
    forward::Serve(std::move(ch), forwards, std::move(log));
  });
  router.HandlePrefix("exec-", [execChannels](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener,
                                              base::Logger log) {
    execChannels->Serve(std::move(ch), std::move(opener), std::move(log));
  });
}

// Everything after telemetry has started: the services, the running agent
// and the shutdown. Runs on the main flow under the "main" guard.
base::Status serve(const core::Config& cfg, const identity::Identity& id, const base::Stop& stop,
                   const std::shared_ptr<telemetry::Uploader>& uploader,
                   const std::shared_ptr<base::TextHandler>& stderrHandler) {
  // Every later logger passes its records through the telemetry hook.
  base::Logger log(telemetry::NewHandler(stderrHandler));
  base::SetDefaultLogger(log);
  google::protobuf::SetLogHandler(protobufLog);

  // The signalling connection to the service. What it does not consume
  // goes to the peer manager, once there is one in the slot. Made before
  // the first task starts, so that its error ends the daemon with nothing
  // to wind down.
  auto peers = std::make_shared<PeerSlot>();
  // Relayed inbound events go to the automations engine once it exists.
  auto inbound = std::make_shared<InboundSlot>();
  auto made =
      signal::Client::New(cfg.APIURL, cfg.DeviceToken, envelopeHandler(peers, log, inbound), log.Component("signal"));
  if (!made) return base::Fail(made.error());
  std::shared_ptr<signal::Client> signalling = *made;

  // Each task the daemon starts runs under the fault guard named after it;
  // every one is joined on the way out, after the stop has ended its loop.
  std::thread uploaderTask([uploader, stop] { telemetry::Recover("telemetry.Run", [&] { uploader->Run(stop); }); });
  // Batches travel on the websocket while it is up, by HTTPS otherwise.
  uploader->SetWS(telemetrySender(signalling));
  std::shared_ptr<peer::Sender> sender = peerSender(signalling);

  std::shared_ptr<files::Service> filesRoot = openFiles(cfg, log);
  const core::Features on = effectiveFeatures(cfg, filesRoot);
  // The configured emulators and the connected phones, each only with its
  // feature on.
  std::shared_ptr<emulator::Manager> emulators = OpenEmulators(cfg, on.Emulator, log);
  std::shared_ptr<EmulatorCalls> emulatorCalls = emulators ? std::make_shared<EmulatorCalls>(emulators) : nullptr;
  std::shared_ptr<devices::Manager> phones =
      on.Devices ? std::make_shared<devices::Manager>(log.Component("devices")) : nullptr;
  std::shared_ptr<DeviceCalls> deviceCalls = phones ? std::make_shared<DeviceCalls>(phones) : nullptr;
  // The source-host sign-in, shared by both git services.
  std::shared_ptr<git::AuthStore> gitAuth = openGitAuth(cfg, on, log);
  // On a managed computer the npm installs of the projects and chat
  // worktrees are shared through the share daemon. The sharer comes before
  // the git service, which unmounts a folder's shares before removing it;
  // its folders come from the workspace service made below.
  std::shared_ptr<pkgshare::Sharer> sharer;
  if (managed() && on.Git && filesRoot) sharer = std::make_shared<pkgshare::Sharer>();
  std::shared_ptr<git::Service> gitService = openGit(on, filesRoot, gitAuth, sharer, stop, log);
  std::shared_ptr<files::Service> userStore = openUserStore(cfg, on, log);
  // The personal store's git service shares the main one's sign-in.
  std::shared_ptr<git::Service> userStoreGit =
      gitService && userStore ? ctl::NewFilesGit(userStore, gitAuth) : nullptr;
  if (userStoreGit) userStoreGit->exec_allowed = on.Exec;
  // The trash, whose items on other disks are indexed beside the configuration.
  const trash::Bin trashBin(base::JoinPath(cfg.Dir(), "trash-info"));
  // The guide documents for the coding assistants live outside every project.
  const auto guides =
      std::make_shared<const framework::Guides>(framework::Guides::Options{.Dir = base::JoinPath(cfg.Dir(), "guides")});
  // The chat workspaces of the files root; its state sits beside the
  // configuration file.
  std::shared_ptr<workspaces::Service> workspacesService =
      openWorkspaces(filesRoot, gitService, base::DirName(cfg.Path()), managed(), log);
  // The early starts of the phone app's dev server: the phone clients of
  // the events fan-out tell it when the app is open; it runs the warm
  // dev-server task and reports a failed early build as "runAppError".
  auto warm = std::make_shared<warmrun::Manager>([&] {
    warmrun::Options o;
    o.run = [stop](std::string_view options, const std::string& folder,
                   const std::function<void(std::string_view)>& out) {
      exec::RunTaskOptions ro;
      ro.stop = &stop;
      return exec::RunTask("dev-server", options, folder, exec::ToolchainEnv(), out, ro);
    };
    o.log = log;
    return o;
  }());
  // The sweeper of programs that chats left running; the workspaces show
  // its labels and close what holds a workspace being removed.
  auto sweeper = std::make_shared<strays::Sweeper>(strays::Sweeper::Deps{
      std::make_shared<strays::System>(), base::JoinPath(cfg.Dir(), "leftovers.json"), static_cast<int>(::getpid()),
      [] { return bgjobs::RunningGroups(); }, [emulators] { return StartedEmulatorIDs(emulators); },
      log.Component("strays"), nullptr});
  if (workspacesService) {
    workspacesService->LeftoversIn = [sweeper](const std::vector<std::string>& folders) {
      return sweeper->LabelsIn(folders);
    };
    // A workspace about to be cleaned no longer keeps its app's dev server.
    workspacesService->CloseLeftovers = [sweeper, weak = std::weak_ptr<warmrun::Manager>(warm)](
                                            const std::string& folder) {
      if (auto w = weak.lock()) w->StopIn(folder);
      return sweeper->CloseIn(folder);
    };
  }

  // What the peer layer is handed: the transport's parts and settings.
  peer::Deps deps;
  deps.Identity = id;
  deps.APIURL = cfg.APIURL;
  deps.DeviceID = cfg.DeviceID;
  deps.Signal = sender;
  deps.Video = emulatorCalls;
  // What the control channels are handed; the services made below join it.
  ctl::Deps controlDeps;
  controlDeps.Features = on;
  controlDeps.NotifySocket = cfg.SocketPath();
  controlDeps.ConfigPath = cfg.Path();
  controlDeps.APIURL = cfg.APIURL;
  controlDeps.DeviceToken = cfg.DeviceToken;
  controlDeps.Version = G().version;
  controlDeps.Files = filesRoot;
  controlDeps.Git = gitService;
  controlDeps.Workspaces = workspacesService;
  controlDeps.Trash = trashBin;
  controlDeps.Emulator = emulatorCalls;
  controlDeps.Devices = deviceCalls;
  // Speech on this computer for the phone; on a managed computer it only
  // says that it is unavailable.
  std::shared_ptr<voice::Service> voiceService = voice::Service::New(log, managed());
  controlDeps.Voice = std::make_shared<VoiceCalls>(voiceService, stop);
  // The integrations vault, only with its feature on: the control channels
  // and the assistants' tool reach it, and its expiring tokens are
  // refreshed now and every ten minutes.
  Integrations integrations = startIntegrations(cfg, on.Integrations, gitAuth, stop, log);
  controlDeps.Integrations = integrations.service;
  if (integrations.tool)
    notify::SetIntegrationsHandler(integrationsHandler(integrations.tool, log.Component("notify")));
  // One offline export manager for the agent's whole life: a job started on
  // one channel is followed from any other. Its commands get the agent's
  // environment with the toolchain's entries after it (so they win); the
  // stop ends a running build's process tree.
  auto offlineJobs = std::make_shared<offlineexport::Manager>();
  offlineJobs->Env = [] { return exec::MergeEnv(exec::Environ(), exec::ToolchainEnv()); };
  offlineJobs->Stop = stop;
  controlDeps.OfflineJobs = offlineJobs;
  // Website deploys of the control channels build with the chat's toolchain
  // and end with the agent.
  auto hostingDeploys = std::make_shared<ctl::HostingDeploys>(
      stop, [] { return exec::MergeEnv(exec::Environ(), exec::ToolchainEnv()); });
  controlDeps.HostingTasks = hostingDeploys;
  // The assistants' hosting tool: one runner for the agent's life, signed
  // in as the control channels are; its builds get the same environment and
  // its secrets come from this computer's vault.
  auto hostingRunner = std::make_shared<hostingops::Runner>();
  hostingRunner->APIURL = cfg.APIURL;
  hostingRunner->DeviceToken = cfg.DeviceToken;
  hostingRunner->BuildEnv = [] { return exec::MergeEnv(exec::Environ(), exec::ToolchainEnv()); };
  hostingRunner->Secret = [dir = cfg.Dir()](const std::string& name) { return integrations::ReadSecret(dir, name); };
  notify::SetHostingHandler(hostingHandler(hostingRunner, log.Component("notify")));
  // The TCP forwarder's settings.
  forward::Config forwards;
  forwards.Enabled = on.Forward;
  forwards.AllowedPorts = cfg.Forward.AllowedPorts;
  // Every notification goes through the push sender, to the local clients
  // and on to the phone; the events fan-out is shared by every local client
  // and every peer.
  auto events = std::make_shared<peer::Events>(log.Component("peer"), std::make_shared<WarmClients>(warm));
  warm->SetHooks(
      [weak = std::weak_ptr<peer::Events>(events)] {
        auto e = weak.lock();
        return e && e->LocalClientFocused();
      },
      [weak = std::weak_ptr<peer::Events>(events), filesRoot](const std::string& folder, const std::string& message,
                                                              const std::string& tail) {
        auto e = weak.lock();
        if (!e || !filesRoot) return;
        auto rel = filesRoot->Rel(folder);
        if (!rel) return;  // outside the files root: nothing to show it under
        nlohmann::ordered_json data;
        data["path"] = *rel;
        data["error"] = message;
        data["log"] = tail;
        e->Publish("runAppError", data);
      });
  warm->StartReaper();
  exec::SetChatEndedHook([weak = std::weak_ptr<warmrun::Manager>(warm)](const std::string& folder) {
    if (auto w = weak.lock()) w->ChatEnded(folder);
  });
  PushSender push(events, sender);
  gitsync::PushFunc syncPush = [push, log](std::string_view title, std::string_view body, std::string_view link,
                                           std::string_view key) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    n.Link = link;
    n.DedupeKey = key;
    if (auto st = push(n); !st) log.Warn("sync push failed", {{"err", st.error()}});
  };
  deps.Log = log.Component("peer");
  controlDeps.Log = deps.Log;

  // The link with the desktop application, when it started the agent: it
  // holds the hosting approvals and installs the desktop updates.
  desktopipc::Options ipcOpts;
  ipcOpts.log = log.Component("desktopipc");
  std::shared_ptr<desktopipc::Broker> broker = desktopipc::FromEnv(std::move(ipcOpts));
  controlDeps.Approvals = broker;
  controlDeps.Updater = broker;
  // The keep-awake mode, which the control channels show and change; the
  // headless tasks below store it and keep the computer awake by it.
  auto keepAwake = std::make_shared<headless::KeepAwake>();
  controlDeps.KeepAwake = keepAwake;
  // The assistants' deploy tickets are asked of the desktop application.
  notify::SetTicketHandler(ticketHandler(broker, log.Component("notify")));

  // The terminal manager: the computer's pty terminals, shared by every
  // screen; its notifications go out through the push sender.
  term::Options termOpts;
  termOpts.start = term::Start;
  termOpts.scrollback = cfg.ScrollbackBytes < 1 ? core::kDefaultScrollbackBytes : cfg.ScrollbackBytes;
  termOpts.log = log.Component("term");
  termOpts.notify = terminalNotifier(push, log);
  auto terminals = std::make_shared<term::Manager>(std::move(termOpts));
  installTerminalHooks(*terminals, events);
  controlDeps.Term = std::make_shared<ctl::ManagerTerminals>(terminals);

  // The storage collector: sweeps, suggestions, low-space notices and
  // pressure relief; on a managed computer also the space reserve, whose
  // disk-full pause of the last run is in force again from here on.
  StorageOptions storageOpts;
  storageOpts.workspaces = workspacesService;
  storageOpts.configDir = cfg.Dir();
  storageOpts.filesRoot = filesRoot ? filesRoot->Root() : std::string();
  storageOpts.deviceID = cfg.DeviceID;
  storageOpts.managed = managed();
  storageOpts.terminals = terminals;
  storageOpts.log = log;
  storageOpts.reserveEvery = reserveEvery(base::Getenv("QUENLOR_RESERVE_EVERY"));
  storageOpts.trash = trashBin;
  std::shared_ptr<storagegc::GC> storage = openStorage(storageOpts, push);
  controlDeps.Storage = storage;
  // The sharer's folders are the workspace service's; a relief runs a pass
  // first, and a folder's mounts go before the folder does.
  if (sharer && workspacesService) {
    sharer->Socket = "/run/quenlor/share.sock";
    if (auto home = base::HomeDir(); home && !home->empty())
      sharer->State = base::JoinPath(base::JoinPath(*home, ".quenlor"), "shared-packages");
    sharer->Prebuilt = "/opt/quenlor/prebuilt-deps";
    sharer->Dirs = [ws = std::weak_ptr<workspaces::Service>(workspacesService)] {
      auto w = ws.lock();
      return w ? w->Dirs() : std::vector<std::string>{};
    };
    sharer->OpenUnder = [shareLog = log.Component("pkgshare")](const std::vector<std::string>& folders) {
      workspaces::OpenAnswer a = workspaces::openUnderProc(folders, shareLog);
      return std::make_pair(a.paths, a.ok);
    };
    sharer->Log = log.Component("pkgshare");
    storage->Share = [sharer](const base::Stop& ctx) { return sharer->Pass(ctx).Freed; };
    workspacesService->Unshare = [sharer](const std::string& folder) { return sharer->UnmountUnder(folder); };
  }
  // The assistants' storage tool and the make-room request of the control pipe.
  auto storageTool = std::make_shared<storagetool::Tool>(
      storagetool::Tool::Deps{storagetool::Over(storage), sysinfo::HomeDisk, nullptr});
  notify::SetToolHandler("storage", storageToolHandler(storageTool, log.Component("notify")));
  notify::SetStorageHandler(makeRoomHandler(storage));
  // The assistants' install tool: builds onto phones and emulators as jobs.
  std::shared_ptr<installtool::Tool> installTool = makeInstallTool(cfg, phones, emulators, terminals);
  notify::SetToolHandler("install", installToolHandler(installTool, log.Component("notify")));

  // The pinned keys of the user's other devices, which offers and answers
  // are checked against.
  std::shared_ptr<keys::PinnedResolver> pinned = keys::NewPinnedResolver(
      cfg.APIURL, cfg.DeviceToken, base::JoinPath(cfg.Dir(), "peer-keys.json"), log.Component("keys"));
  deps.Resolver = peerKeys(pinned);

  // The exec channels: programs and assistant chats that clients run here.
  chats::ExecDeps execDeps;
  execDeps.Features = on;
  execDeps.Files = filesRoot;
  execDeps.Workspaces = workspacesService;
  execDeps.NotifySocket = cfg.SocketPath();
  execDeps.APIURL = cfg.APIURL;
  execDeps.DeviceToken = cfg.DeviceToken;
  execDeps.Guides = guides;
  execDeps.Log = deps.Log;
  auto execChannels = std::make_shared<chats::ExecChannels>(std::move(execDeps));
  // The chats the agent starts itself (desk chats, its own turns) get the
  // same guides and reach the user's MCP servers through the same proxy and
  // manifest.
  const chats::ChatEnvSources chatEnv{guides, [weak = std::weak_ptr<chats::ExecChannels>(execChannels)] {
                                        auto channels = weak.lock();
                                        return channels ? channels->MCPEnv() : std::vector<std::string>{};
                                      }};
  // Desk chats keep their per-chat files beside the configuration.
  chats::SetupDeskChats(cfg.Dir(), cfg.SocketPath(), chatEnv, log);

  // The task registry's helper scripts ship beside the assistant bridges.
  chats::ShareTaskSettings(cfg.APIURL, deps.Log);

  // The peer manager: sessions with the phone and the other computers.
  // One router serves the channels of its sessions and of the local socket;
  // the other computers' agents may open only the computer sync's channels.
  std::shared_ptr<peer::Router> router = peer::NewRouter(deps.Log, events);
  peer::ManagerOptions managerOpts;
  managerOpts.route = router->Func();
  managerOpts.agent_labels = {std::string(gitsync::kGitSyncLabelPrefix), std::string(gitsync::kGitBundleLabelPrefix)};
  std::shared_ptr<peer::Manager> manager = peer::NewManager(deps, managerOpts);

  // The computer sync: pushes to the other computers, the serving side of
  // theirs, the automatic sync of the projects' bases and the repository
  // watch. It dials the other computers through the peer manager; its
  // events go to every local client and peer.
  gitsync::Deps syncDeps;
  syncDeps.Dialler = manager;
  syncDeps.Git = gitService;
  syncDeps.UserStoreGit = userStoreGit;
  syncDeps.Files = filesRoot;
  syncDeps.ConfigDir = cfg.Dir();
  syncDeps.Publish = events->Publisher();
  syncDeps.Push = std::move(syncPush);
  syncDeps.APIURL = cfg.APIURL;
  syncDeps.DeviceToken = cfg.DeviceToken;
  syncDeps.DeviceID = cfg.DeviceID;
  syncDeps.Log = deps.Log;
  std::shared_ptr<gitsync::Service> computerSync = gitsync::NewService(std::move(syncDeps));
  // The control channels, over the daemon's services; the computer sync,
  // held weakly, serves their sync requests.
  auto controls = std::make_shared<ctl::Channels>(std::move(controlDeps), events->Publisher(), computerSync);
  routeChannels(*router, computerSync, controls, execChannels, std::move(forwards));
  // The turns the agent starts by itself: wakes after a chat's background
  // job, automation runs and texted messages.
  chats::TurnDeps turnDeps;
  turnDeps.Features = on;
  turnDeps.Files = filesRoot;
  turnDeps.Git = gitService;
  turnDeps.Workspaces = workspacesService;
  turnDeps.NotifySocket = cfg.SocketPath();
  turnDeps.ChatEnv = chatEnv;
  turnDeps.Log = deps.Log;
  auto agentTurns = std::make_shared<chats::Turns>(std::move(turnDeps));
  // The computer sync's hooks go into the git service, the turns and the signalling.
  wireComputerSync(gitService, computerSync, *agentTurns);
  // The user's automations, made before the local socket and the control
  // pipe serve their first request: their pushes go out through the push sender,
  // their assistant runs are agent-started turns, and every recorded run
  // tells the clients to refresh. The texting service's start and busy
  // functions (StartTextTurn, ChatBusy) are given to it where it is made.
  std::shared_ptr<automations::Engine> automationsEngine =
      startAutomations(cfg.Dir(), push, events, agentTurns, sender, stop, log);
  // The apps reach its operations through the control channels, the
  // assistants' tool through the control pipe. This agent has no text chat,
  // so its "text_" operations answer that texting isn't available.
  // Held weakly: the signalling client's handler and hooks outlive the engine's use.
  std::weak_ptr<automations::Engine> weakEngine = automationsEngine;
  if (automationsEngine) {
    controls->SetAutomations(automationsService(automationsEngine));
    notify::SetAutomationsHandler(automationsHandler(automationsEngine));
    inbound->Set([weakEngine](const v1::InboundEvent& ev) {
      if (auto e = weakEngine.lock()) e->HandleInbound(ev);
    });
  }
  // Start-up is done once the agent is signed in and the project set-up
  // below has ended (with the starter seeding and the guide clean-up it
  // waits for): the pages only start-up touched are let go of then.
  auto startup = std::make_shared<StartupRelease>(filesRoot ? 2 : 1, [log](size_t bytes) {
    log.Info("start-up done", {{"released_bytes", bytes}});
  });
  // Every acknowledged connection first tells the service which events
  // this computer takes (with the seal key), then catches the projects up.
  wireOnConnect(*signalling, weakEngine, computerSync, stop, startup);
  // Held weakly: the manager holds the signalling client, whose handler holds this slot.
  // On a managed computer a phone's connect request starts the last-run
  // project's dev server early.
  peers->Set([weak = std::weak_ptr<peer::Manager>(manager), warm](const v1::Envelope& env) {
    if (auto m = weak.lock()) m->HandleEnvelope(env);
    if (env.has_connect() && managed()) warm->PhoneConnected();
  });

  // The local client socket: programs of this user on this computer.
  std::thread localClients([stop, dir = cfg.Dir(), deps, events, route = router->Func(), log = deps.Log] {
    telemetry::Recover("peer.ServeLocal", [&] {
      peer::LocalHandlers handlers;
      handlers.events = events;
      handlers.route = route;
      if (auto st = peer::ServeLocal(stop, dir, deps, log, handlers); !st) {
        log.Warn("local client socket unavailable", {{"err", st.error()}});
      }
    });
  });

  std::thread worktreeMigration = startWorktreeMigration(filesRoot, gitService, cfg, stop, log);
  std::thread starterSeeding = startStarterSeeding(filesRoot, gitService, cfg, log);
  std::thread guideCleanup = startGuideCleanup(filesRoot, guides, cfg, stop, log);

  // The coding assistants' set-up in every project of the files root, once
  // in the background; a chat start sets up its own project again later.
  // It follows the clean-up walk, which takes guide copies out of projects,
  // and the starter seeding, whose new projects it sets up too.
  chats::SetupProjectAgentsConfig(cfg.SocketPath(), guides, log.Component("project-agents"));
  std::thread projectAgents;
  if (filesRoot) {
    projectAgents = std::thread([root = filesRoot->Root(), cleanup = std::move(guideCleanup),
                                 seeding = std::move(starterSeeding), stop, startup]() mutable {
      base::SetThreadName("project-agents");  // named while it waits, too
      if (seeding.joinable()) seeding.join();
      if (cleanup.joinable()) cleanup.join();
      telemetry::Recover("project-agents", [&] { chats::SetupProjectAgentsUnder(root, &stop); });
      startup->Done();
    });
  }

  // This agent has no texting service: nothing hears of the chats that exec
  // channels start (ExecChannels::SetAppChatHook) or of the wakes' turns
  // (TurnDeps::OnAutonomous).

  // The local control pipe, for the agent's own commands and the assistants' scripts.
  std::thread controlPipe = startControlPipe(cfg, stop, push, mergeHandler(gitService), wakeHandler(agentTurns), log);

  std::thread storageTask([storage, stop] { telemetry::Recover("storagegc.Run", [&] { storage->Run(stop); }); });
  std::thread sweeperTask([sweeper, stop] { telemetry::Recover("strays.Run", [&] { sweeper->Run(stop); }); });
  std::thread shareTask;
  if (sharer) {
    shareTask = std::thread([sharer, storage, stop] {
      telemetry::Recover("pkgshare.Run", [&] {
        while (!stop.WaitFor(std::chrono::seconds(300)))
          if (storage->IsActive()) (void)sharer->Pass(stop);
      });
    });
  }

  // What keeps the computer busy, asked afresh at every question.
  desktopbusy::Sources busySources;
  busySources.live_peers = [weak = std::weak_ptr<peer::Manager>(manager)]() -> size_t {
    auto m = weak.lock();
    return m ? m->LivePeerCount() : 0;
  };
  busySources.terminals = [terminals] { return terminals->List(); };
  busySources.active_exec_sessions = [] { return static_cast<size_t>(exec::ActiveCount()); };
  busySources.active_exec_dirs = [] { return exec::ActiveDirs(); };
  busySources.active_deploys = [] { return hosting::ActiveDeploys(); };
  busySources.active_deploy_dirs = [] { return hosting::ActiveDeployDirs(); };
  if (emulators) busySources.emulator_running = [emulators] { return EmulatorRunning(emulators); };
  busySources.setup_running = [] { return machine::AnyBusy(); };
  busySources.remote_installing = [] { return remote::SharedJobs()->Busy(); };
  auto busy = std::make_shared<desktopbusy::DesktopBusy>(std::move(busySources));
  std::thread workTime = startWorkTime(filesRoot, busy, stop, log);

  // The desktop application holds its own updates back while the agent is busy.
  std::thread busyReporter;
  if (broker) {
    busyReporter = std::thread([stop, broker, busy] {
      telemetry::Recover("desktop.busy", [&] {
        desktopbusy::RunReporter(
            stop, [&] { return busy->Reasons(); }, [&](const std::vector<std::string>& r) { broker->ReportBusy(r); });
      });
    });
  }

  // Without the desktop application: keep-awake and the updaters.
  HeadlessTasks headlessTasks =
      startHeadlessTasks(cfg, broker != nullptr, managed(), [busy] { return busy->Reasons(); }, keepAwake, stop, log);

  // A managed cloud computer tells the service when it is busy.
  std::thread heartbeat;
  if (managed() && !cfg.APIURL.empty() && !cfg.DeviceToken.empty()) {
    // The collector's timers run only while something but the processor load keeps the computer busy.
    storage->SetActive([busy] { return busy->InUse(); });
    log.Info("managed cloud-desktop heartbeat enabled");
    desktopbusy::HeartbeatOptions hb;
    hb.api_url = cfg.APIURL;
    hb.device_token = cfg.DeviceToken;
    hb.reasons = [busy] { return busy->Reasons(); };
    hb.log = log.Component("heartbeat");
    if (automationsEngine) {
      // The service lets the computer sleep and wakes it for the automations' next work.
      hb.automations.plan = [engine = automationsEngine] {
        const automations::Time at = engine->NextWake(std::chrono::system_clock::now()).first;
        return desktopbusy::AutomationsPlan{.next_wake_at = at == automations::Time{} ? 0 : automations::UnixSec(at),
                                            .enabled = engine->EnabledCount()};
      };
      hb.automations.end_wake = [engine = automationsEngine] { engine->EndAutomationWake(); };
      hb.automations.woke = [engine = automationsEngine] { engine->AutomationWake(G().agentStarted); };
    }
    heartbeat = std::thread([stop, hb = std::move(hb)] {
      telemetry::Recover("desktop.heartbeat", [&] { desktopbusy::RunDesktopHeartbeat(stop, hb); });
    });
  }

  log.Info("quenlor agent starting", {{"version", G().version},
                                      {"api", cfg.APIURL},
                                      {"device_id", cfg.DeviceID},
                                      {"terminal", on.Terminal},
                                      {"files", on.Files},
                                      {"forward", on.Forward},
                                      {"emulator", on.Emulator},
                                      {"devices", on.Devices},
                                      {"git", on.Git},
                                      {"publish", on.Publish},
                                      {"integrations", on.Integrations}});

  telemetry::TrackStart(agentHost());

  // The main flow serves the signalling connection until the stop signal.
  signalling->Run(stop);

  // Shutdown, in order. The wake window closes once the heartbeat, which
  // opens it, has ended.
  if (heartbeat.joinable()) heartbeat.join();
  if (automationsEngine) automationsEngine->EndAutomationWake();
  log.Info("quenlor agent stopped");
  // The tracker's last report goes into the uploader's final send.
  workTime.join();
  uploader->Shutdown(5s);
  // The stop has ended the uploader's loop: its last send has a limit of its
  // own, shorter than the wait above, so this join is bounded. A thread left
  // running at exit would still hold what it allocated.
  uploaderTask.join();
  if (busyReporter.joinable()) busyReporter.join();
  headlessTasks.Join();
  if (worktreeMigration.joinable()) worktreeMigration.join();
  if (guideCleanup.joinable()) guideCleanup.join();
  if (starterSeeding.joinable()) starterSeeding.join();
  if (projectAgents.joinable()) projectAgents.join();
  manager->Close();
  exec::SetChatEndedHook(nullptr);
  warm->Shutdown();
  if (automationsEngine) {
    // The routing of relayed events ends after the event under way; the
    // rest stays in the inbox for the next start.
    automationsEngine->Close();
    automationsEngine->WaitInbound();
  }
  agentTurns->Close();
  computerSync->Close();
  voiceService->Close();
  controlPipe.join();
  // The stop has ended the deploys' builds and requests; each sends its
  // last event before its channel goes.
  hostingDeploys->Wait();
  // The stop has ended the exports' builds; an export that was packing its
  // archive finishes it.
  offlineJobs->Wait();
  notify::SetTicketHandler(nullptr);
  notify::SetToolHandler("storage", nullptr);
  notify::SetToolHandler("install", nullptr);
  notify::SetStorageHandler(nullptr);
  notify::SetIntegrationsHandler(nullptr);
  notify::SetHostingHandler(nullptr);
  if (integrations.refresher.joinable()) integrations.refresher.join();
  storageTask.join();
  sweeperTask.join();
  if (shareTask.joinable()) shareTask.join();
  localClients.join();
  if (filesRoot) filesRoot->Close();
  if (userStore) userStore->Close();
  terminals->Close();
  return base::Ok();
}

}  // namespace

base::Status runDaemon(const base::Stop& stop) {
  // Start-up, in order. Each service is created once, here, and handed what
  // it needs; later steps may read what earlier ones made, never the reverse.

  // The chat-turn markers belong to processes of a chat, not to the daemon.
  for (const char* name : turnEnv) unsetenv(name);

  auto cfg = loadConfig();
  if (!cfg) return base::Fail(cfg.error());

  // Without the desktop application the Android tools use the private
  // toolchain's folders; set before any thread starts.
  if (!desktopIPC() && !managed()) headless::ApplyAndroidEnv();

  if (cfg->DeviceToken.empty() && G().waitLogin) {
    std::cerr << "quenlor: not signed in yet; waiting for `quenlor login`" << std::endl;
    while (cfg->DeviceToken.empty()) {
      if (stop.WaitFor(3s)) return base::Ok();
      cfg = loadConfig();
      if (!cfg) return base::Fail(cfg.error());
    }
  }

  if (cfg->DeviceToken.empty()) return base::Fail("this PC is not connected yet; run `quenlor login` first");

  auto id = identity::LoadOrCreate(cfg->IdentityPath());
  if (!id) return base::Fail(id.error());

  // Telemetry posts to the same address from its start: one the signalling
  // client refuses (a plain address off this computer would carry the
  // device token in the clear) ends the daemon before anything is sent.
  if (auto st = signal::CheckAPIURL(cfg->APIURL); !st) return base::Fail(st.error());

  // Logging: standard error in the text form, at the configured level; the
  // uploader's own records go there directly.
  auto stderrHandler = std::make_shared<base::TextHandler>(2, parseLogLevel(cfg->LogLevel));
  base::Logger telemetryLog = base::Logger(stderrHandler).Component("telemetry");

  telemetry::Options topts;
  topts.dir = base::JoinPath(cfg->Dir(), "telemetry");
  topts.api_url = cfg->APIURL;
  topts.device_token = cfg->DeviceToken;
  topts.version = G().version;
  topts.log = telemetryLog;
  std::shared_ptr<telemetry::Uploader> uploader = telemetry::Start(std::move(topts));

  // From here on a fault on the way out of the daemon is reported as "main".
  return telemetry::Recover("main", [&] { return serve(*cfg, *id, stop, uploader, stderrHandler); });
}

void addRunCommand(CLI::App& root) {
  CLI::App* run = root.add_subcommand("run", "Run the agent daemon");
  run->add_option("--api", G().apiOverride, "control plane base URL (overrides config)");
  run->add_flag("--allow-root", G().allowRoot, "allow running as root (not recommended)");
  run->add_flag("--wait-login", G().waitLogin,
                "if this PC isn't signed in yet, wait for `quenlor login` instead of exiting (for services)");
  run->add_option("--keep-awake", G().keepAwake,
                  "keep this machine from sleeping: always, working (only while busy) or off (default: config "
                  "keep_awake, else always for a headless install)");
  SetRun(run, [] { return runDaemon(G().stop); });
}

}  // namespace quenlor::cmd
