#include "agent/cmd/quenlor/daemon.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <google/protobuf/stubs/logging.h>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/channel_routing.h"
#include "agent/cmd/quenlor/commands.h"
#include "agent/cmd/quenlor/computer_sync.h"
#include "agent/cmd/quenlor/files_git.h"
#include "agent/cmd/quenlor/herdr_setup.h"
#include "agent/cmd/quenlor/hosting_jobs.h"
#include "agent/cmd/quenlor/installtool_setup.h"
#include "agent/cmd/quenlor/peer_setup.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/cmd/quenlor/services.h"
#include "agent/cmd/quenlor/textchat_setup.h"
#include "agent/cmd/quenlor/wsservice.h"
#include "agent/internal/chats/deskchats.h"
#include "agent/internal/chats/projectagents.h"
#include "agent/internal/ctl/ctl_desk_chats.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/hosting/deploypack.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/remote/jobs.h"
#include "agent/internal/desktopbusy/busy.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/headless.h"
#include "agent/internal/integrations/refresh.h"
#include "agent/internal/peer/router.h"
#include "agent/internal/signal/signal.h"
#include "agent/internal/telemetry/loghook.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/trash/trash.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/identity/identity.h"

namespace quenlor::cmd {

using namespace std::chrono_literals;

namespace {

// How the agent runs: under the desktop application, on a managed cloud
// computer, or on its own. Each switch compares the whole value.
bool desktopIPC() {
  std::string v = base::Getenv("QUENLOR_DESKTOP_IPC");
  return v == "1" || v == "2";
}

// The protocol library reports undecodable input (a client's string with
// invalid UTF-8) on its own; such input is handled and answered by us, so its
// lines go to the debug log instead of raw standard error.
void protobufLog(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  base::DefaultLogger().Debug("protobuf", {{"level", static_cast<int>(level)}, {"msg", message}});
}

// Every later logger passes its records through the telemetry hook; the
// protocol library's lines go to it too.
base::Logger installLogging(const std::shared_ptr<base::TextHandler>& stderrHandler) {
  base::Logger log(telemetry::NewHandler(stderrHandler));
  base::SetDefaultLogger(log);
  google::protobuf::SetLogHandler(protobufLog);
  return log;
}

// An exception out of serve() ends the process where it stands, as it did
// while the tasks were threads left unjoined on the way out: the record's
// holders would wait for tasks that only the stop ends.
class EndOnException {
 public:
  ~EndOnException() {
    if (std::uncaught_exceptions() > count_) std::terminate();
  }

 private:
  int count_ = std::uncaught_exceptions();
};

}  // namespace

bool managed() { return base::Getenv("QUENLOR_MANAGED") == "1"; }

std::string agentHost() {
  if (desktopIPC()) return "desktop";
  if (managed()) return "cloud";
  return "headless";
}

namespace {

// Everything after telemetry has started: the services, the running agent
// and the shutdown. Runs on the main flow under the "main" guard. Each step
// makes one member of the record from the members before it (services.h
// says how the order of the members gives the order of the shutdown); each
// task runs under the fault guard named after it.
base::Status serve(const core::Config& cfg, const identity::Identity& id, const base::Stop& stop,
                   const std::shared_ptr<telemetry::Uploader>& uploader,
                   const std::shared_ptr<base::TextHandler>& stderrHandler) {
  Services d;
  EndOnException fault;
  d.log = installLogging(stderrHandler);
  const base::Logger& log = d.log;

  // The signalling connection to the service, made before the first task
  // starts, so that its error ends the daemon with nothing to wind down.
  auto signalling = makeSignalling(cfg, log);
  if (!signalling) return base::Fail(signalling.error());
  d.signalling = std::move(*signalling);
  d.telemetry = startTelemetry(uploader, d.signalling, stop);

  // The projects and the devices.
  d.filesRoot = openFiles(cfg, log);
  d.on = effectiveFeatures(cfg, d.filesRoot.get());
  d.devices = OpenDevices(cfg, d.on, log);
  d.gitAuth = openGitAuth(cfg, d.on, log);
  d.sharer = makeSharer(d.on, d.filesRoot.get(), log);
  d.git = openGit(d.on, d.filesRoot.get(), d.gitAuth, d.sharer, stop, log);
  d.userStore = openUserStore(cfg, d.on, log);
  d.userStoreGit = openUserStoreGit(d.on, d.git, d.userStore.get(), d.gitAuth);
  d.trash = trash::Bin(base::JoinPath(cfg.Dir(), "trash-info"));
  // The guide documents for the coding assistants live outside every project.
  d.guides =
      std::make_shared<const framework::Guides>(framework::Guides::Options{.Dir = base::JoinPath(cfg.Dir(), "guides")});
  d.projectAgents =
      std::make_shared<chats::ProjectAgents>(cfg.SocketPath(), d.guides, log.Component("project-agents"));
  d.deskDir = chats::DeskDir(cfg.Dir());
  d.chatMCP = std::make_shared<ChatMCPEnv>();
  d.chatEnv = chatEnv(d.guides, d.chatMCP);
  d.keepAwake = std::make_shared<headless::KeepAwake>();
  d.cloudPlan = std::make_shared<cloudplan::Store>(cloudplan::DefaultPath());
  d.publishing = openPublishing(cfg, d.on.Publish, d.filesRoot.get(), stop, log);
  // The task scripts, one object for every service that runs tasks: their
  // helper scripts ship beside the assistant bridges, and desk chats keep
  // their per-chat files beside the configuration.
  d.taskScripts = makeTaskScripts(cfg, d, log);
  // The services that the channels and the control pipe reach; the
  // workspaces close what the sweeper and the warm starts left in them.
  d.execSessions = std::make_shared<exec::Sessions>();
  d.warm = makeWarm(d.taskScripts, d.execSessions, stop, log);
  d.sweeper = makeSweeper(cfg, d.devices.emulators, log);
  // The chat workspaces of the files root; its state sits beside the
  // configuration file.
  d.workspaces = openWorkspaces(d.filesRoot.get(), d.git, base::DirName(cfg.Path()), managed(),
                                {.sweeper = d.sweeper, .warm = d.warm, .sharer = d.sharer}, log);
  d.tokenRefresher = std::make_shared<integrations::Refresher>();
  d.integrations = openIntegrations(cfg, d.on.Integrations, d.gitAuth, d.tokenRefresher, stop, log);
  // The packages' tar writer comes from the store module, so an idle agent
  // does not map libarchive.
  d.deployer = std::make_shared<hosting::Deployer>(hosting::Deployer::Deps{.pack = hosting::WriteTarGz});
  d.hostingRunner = makeHostingRunner(cfg, d.deployer);
  d.setupSteps = std::make_shared<machine::Manager>(cfg.Path(), log);
  d.remoteJobs = std::make_shared<remote::Jobs>(log);
  d.deskChats = std::make_shared<ctl::DeskChatRegistry>();
  // Every notification goes through the push sender, to the local clients
  // and on to the phone.
  d.events = makeEvents(d.warm, d.filesRoot.get(), log);
  d.push = PushSender(d.events, d.signalling.sender);
  startPublishWatch(d.publishing.get().get(), cfg, d.push, stop, log);
  d.broker = openBroker(log);
  d.terminals = openTerminals(cfg, d.push, d.events, d.deskChats, log);
  // The terminal-workspace tool: its sessions followed, the agent's own
  // terminals mirrored into it, and alerts for its coding agents.
  d.herdr = openHerdr(cfg, d, stop);
  d.storage = makeStorage(cfg, d);
  // The assistants' install tool: builds onto phones and emulators as jobs.
  d.installTool = makeInstallTool(cfg, d.devices.phones, d.devices.emulators, d.terminals.get(), d.taskScripts);
  d.peerDeps = makePeerDeps(cfg, id, d.signalling.sender, d.devices.emulatorCalls, log);
  d.execChannels = makeExecChannels(cfg, d, d.peerDeps.Log);
  d.chatMCP->Serve(d.execChannels);
  d.router = peer::NewRouter(d.peerDeps.Log, d.events);
  d.manager = makeManager(d.peerDeps, d.router);
  d.offlineJobs = makeOfflineJobs(stop);
  d.hostingDeploys = makeHostingDeploys(d.deployer, stop);
  d.voice = voice::Service::New(log, managed());
  d.computerSync = makeComputerSync(cfg, d.manager, d.git, d.userStoreGit, d.filesRoot.get(), d.events, d.push, log);
  d.controls = makeControls(cfg, d, stop);
  routeChannels(*d.router, d.computerSync.get(), d.controls, d.execChannels, forwardConfig(cfg, d.on));
  d.turns = makeTurns(cfg, d);
  wireComputerSync(d.git, d.computerSync.get(), *d.turns);
  // The texting service, once the turns it starts its turns through exist;
  // the automations engine routes relayed texts to it.
  d.textChat = openTextChat(cfg, d, stop);
  d.automations = openAutomations(cfg, d, stop);
  d.warmStarts = startWarm(d.warm, d.execSessions);
  d.startup = makeStartupRelease(d.filesRoot.get(), log);
  wireOnConnect(*d.signalling.client, d.automations.get(), d.computerSync.get(), stop, d.startup);

  // The doors and the tasks, now that everything they reach exists.
  d.livePeers = connectPeers(*d.signalling.peers, d.manager, d.warm);
  d.localClients = serveLocalClients(cfg, d.peerDeps, d.events, d.router, stop);
  d.startupJobs = startStartupJobs(cfg, d.filesRoot.get(), d.git, d.guides, d.projectAgents, d.startup, stop, log);
  // The local control pipe, for the agent's own commands and the assistants' scripts.
  d.controlPipe = startControlPipe(cfg, stop, pipeHandlers(d), log);
  d.housekeeping = startHousekeeping(d.storage, d.sweeper, d.sharer, stop);
  d.busy = makeBusy(d);
  d.telemetryFlush = uploader;
  d.workTime = startWorkTime(d.filesRoot.get(), d.busy, stop, log);
  d.busyReporter = startBusyReporter(d.broker, d.busy, stop);
  d.headless = std::make_shared<HeadlessTasks>(startHeadlessTasks(
      cfg, d.broker != nullptr, managed(), [busy = d.busy] { return busy->Reasons(); }, d.keepAwake, stop, log));
  d.stoppedRecord = OnExit([log] { log.Info("quenlor agent stopped"); });
  d.heartbeat = startHeartbeat(cfg, d.storage, d.busy, d.automations.get(), d.cloudPlan, stop, log);

  const core::Features& on = d.on;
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

  // The main flow serves the signalling connection until the stop signal;
  // the record then goes, member by member, in the reverse order.
  d.signalling.client->Run(stop);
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
    std::cerr << "quenlor: not signed in yet; waiting for `quenlor-agent login`" << std::endl;
    while (cfg->DeviceToken.empty()) {
      if (stop.WaitFor(3s)) return base::Ok();
      cfg = loadConfig();
      if (!cfg) return base::Fail(cfg.error());
    }
  }

  if (cfg->DeviceToken.empty()) {
    // A file named on the command line that isn't there is a wrong path far
    // more often than a computer that was never signed in.
    if (!G().configPath.empty() && !base::FileExists(G().configPath))
      return base::Fail(base::Format("config file %s doesn't exist; check --config", G().configPath));
    return base::Fail("this PC is not connected yet; run `quenlor-agent login` first");
  }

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
                "if this PC isn't signed in yet, wait for `quenlor-agent login` instead of exiting (for services)");
  run->add_option("--keep-awake", G().keepAwake,
                  "keep this machine from sleeping: always, working (only while busy) or off (default: config "
                  "keep_awake, else always for a headless install)")
      ->check(CLI::Validator(
          [](std::string& mode) -> std::string {
            // An empty value asks for no mode, as leaving the flag out does.
            if (mode.empty() || headless::ValidAwakeMode(mode)) return "";
            return base::Format("unknown mode %q: use always, working or off", mode);
          },
          ""));
  SetRun(run, [] { return runDaemon(G().stop); });
}

}  // namespace quenlor::cmd
