// The daemon's services as one record. serve() (daemon.cpp) makes the
// members in start-up order, each from what the members before it hold, and
// the holders end their parts as they go: C++ destroys members in the
// reverse order of their declaration, so the shutdown is the start-up read
// backwards. The stop is raised before the record goes (signalling's Run
// returns on it), so the holders join tasks that are already ending.
//
// Where a part must end before another that is made after it, it is split:
// the service is made where its users need it, and what ends it is a later
// member (livePeers ends the manager's sessions; warmStarts the early
// starts). Where a part must end after the services it reaches, its member
// is declared before them and made last: the local client socket, the
// housekeeping loops and the control pipe are declared at the place of
// their end, and serve() opens them once every service they route to
// exists.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/busy_tasks.h"
#include "agent/cmd/quenlor/channel_routing.h"
#include "agent/cmd/quenlor/connection.h"
#include "agent/cmd/quenlor/emulators.h"
#include "agent/cmd/quenlor/headless_tasks.h"
#include "agent/cmd/quenlor/herdr_setup.h"
#include "agent/cmd/quenlor/holders.h"
#include "agent/cmd/quenlor/hooks.h"
#include "agent/cmd/quenlor/housekeeping.h"
#include "agent/cmd/quenlor/pipe_tools.h"
#include "agent/cmd/quenlor/publish_setup.h"
#include "agent/cmd/quenlor/startup_jobs.h"
#include "agent/cmd/quenlor/warm_starts.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/cloudplan/cloudplan.h"
#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl_hosting.h"
#include "agent/internal/files/files.h"
#include "agent/internal/gitsync/service.h"
#include "agent/internal/offlineexport/offlineexport.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/term/manager.h"
#include "agent/internal/trash/trash.h"
#include "agent/internal/voice/voice.h"
#include "pkg/base/log.h"

namespace quenlor::automations {
class Engine;
}
namespace quenlor::integrations {
class Refresher;
}
namespace quenlor::chats {
class ExecChannels;
class ProjectAgents;
}
namespace quenlor::ctl {
class Channels;
class DeskChatRegistry;
}
namespace quenlor::desktopbusy {
class DesktopBusy;
}
namespace quenlor::exec {
class Sessions;
}
namespace quenlor::framework {
class Guides;
}
namespace quenlor::git {
class AuthStore;
class Service;
}
namespace quenlor::headless {
class KeepAwake;
}
namespace quenlor::hosting {
class Deployer;
}
namespace quenlor::hostingops {
struct Runner;
}
namespace quenlor::installtool {
class Tool;
}
namespace quenlor::machine {
class Manager;
}
namespace quenlor::peer {
class Router;
}
namespace quenlor::remote {
class Jobs;
}
namespace quenlor::pkgshare {
class Sharer;
}
namespace quenlor::storagegc {
class GC;
}
namespace quenlor::strays {
class Sweeper;
}
namespace quenlor::tasks {
class Tasks;
}
namespace quenlor::textchat {
class Service;
}
namespace quenlor::telemetry {
class Uploader;
}
namespace quenlor::warmrun {
class Manager;
}
namespace quenlor::workspaces {
class Service;
}

namespace quenlor::cmd {

/// The routing of relayed events ends after the event under way (the rest
/// stays in the inbox for the next start), after the engine's own tasks.
void closeAutomations(automations::Engine& engine);

struct Services {
  base::Logger log;  ///< the daemon's logger; its records pass through the telemetry hook

  // The connection to the service, and telemetry over it.
  Signalling signalling;
  /// The uploader's loop. It ends in telemetryFlush (below), right after
  /// the work-time tracker; the thread, which the stop has ended after a
  /// last send with a limit of its own, shorter than that wait, is joined
  /// last of all.
  JoinedThread telemetry;

  // The projects and the devices.
  Handle<files::Service, &files::Service::Close> filesRoot;  ///< none without the files feature
  core::Features on;                                         ///< the switches in effect
  Devices devices;
  std::shared_ptr<git::AuthStore> gitAuth;
  std::shared_ptr<pkgshare::Sharer> sharer;
  std::shared_ptr<git::Service> git;
  Handle<files::Service, &files::Service::Close> userStore;
  std::shared_ptr<git::Service> userStoreGit;
  std::shared_ptr<workspaces::Service> workspaces;
  /// The trash that deleted projects go to; its items on other disks are
  /// indexed beside the configuration.
  trash::Bin trash;
  /// The guide documents for the coding assistants, outside every project.
  std::shared_ptr<const framework::Guides> guides;
  /// The desk chats' folder in the configuration folder: the desk chat
  /// set-up writes there and the control channels read there.
  std::string deskDir;
  /// The coding assistants' set-up in the projects: the start-up job runs
  /// it over the files root, the exec channels at each chat start.
  std::shared_ptr<chats::ProjectAgents> projectAgents;
  /// The chats the agent starts itself (desk chats, its own turns) get the
  /// guides and reach the user's MCP servers through the exec channels'
  /// proxy and manifest, once those exist.
  std::shared_ptr<ChatMCPEnv> chatMCP;
  chats::ChatEnvSources chatEnv;
  /// The keep-awake mode, which the control channels show and change; the
  /// headless tasks store it and keep the computer awake by it.
  std::shared_ptr<headless::KeepAwake> keepAwake;
  /// What the service says of a managed cloud computer's plan: the
  /// heartbeat records it, the Android builds' space check reads it.
  std::shared_ptr<cloudplan::Store> cloudPlan;
  /// The publish Manager, none without the publish feature: the task
  /// scripts sign Play bundles through it, the control channels and the
  /// control pipe reach it. Its review watcher, started once the push
  /// sender exists, is joined when the Manager goes, after every user.
  Handle<Publishing, &endPublishing> publishing;
  /// The task scripts: exec, the turns, the control channels, the install
  /// tool and the early starts run tasks through it.
  std::shared_ptr<const tasks::Tasks> taskScripts;

  // The services that the channels and the pipe reach.
  /// The exec sessions and chats: the exec channels, the turns, the control
  /// channels, the storage guard, the early starts and the busy sources
  /// read and drive them.
  std::shared_ptr<exec::Sessions> execSessions;
  /// The vault's token refresher: the integrations timer and manager and
  /// the exec channels refresh through it.
  std::shared_ptr<integrations::Refresher> tokenRefresher;
  std::shared_ptr<warmrun::Manager> warm;  ///< started by warmStarts
  std::shared_ptr<strays::Sweeper> sweeper;
  Handle<Integrations, &endIntegrations> integrations;
  /// Every website deploy runs on it: the control channels' deploys and
  /// the hosting tool's; the busy report reads it.
  std::shared_ptr<hosting::Deployer> deployer;
  std::shared_ptr<hostingops::Runner> hostingRunner;
  /// The computer's set-up steps and the installs on other computers, one
  /// runner each for the agent's life: the control channels start and
  /// follow them, the busy report asks whether one runs. A step still
  /// running when the runner goes is ended.
  std::shared_ptr<machine::Manager> setupSteps;
  std::shared_ptr<remote::Jobs> remoteJobs;
  /// The running desk chats: the control channels start and stop them, and
  /// their terminals send no notifications.
  std::shared_ptr<ctl::DeskChatRegistry> deskChats;
  std::shared_ptr<peer::Events> events;
  PushSender push{nullptr, nullptr};
  std::shared_ptr<desktopipc::Broker> broker;
  Handle<term::Manager, &term::Manager::Close> terminals;
  /// The terminal-workspace tool's watcher, mirror and alerts (openHerdr):
  /// the mirror lists the terminals and the watcher's changes go out as
  /// events, so their tasks are joined before those close; the control
  /// channels reach the watcher and the mirror's setting.
  HerdrParts herdr;
  std::shared_ptr<storagegc::GC> storage;
  std::shared_ptr<installtool::Tool> installTool;
  peer::Deps peerDeps;
  std::shared_ptr<chats::ExecChannels> execChannels;
  std::shared_ptr<peer::Router> router;
  /// Made here because the computer sync dials through it; its sessions
  /// start and end with livePeers.
  std::shared_ptr<peer::Manager> manager;

  // The doors and the loops marked "opened last" are declared at the place
  // of their end and opened by serve() once every service they reach
  // exists: each ends after the services declared after it have closed (a
  // request under way may wait on one), before those declared before it.

  /// Opened last: the local client socket. It goes before the terminals and
  /// the files roots above it.
  JoinedThread localClients;
  /// Opened last: the collector's, the sweeper's and the sharing passes'
  /// loops.
  Housekeeping housekeeping;
  /// Waited for once the control pipe is joined. The stop has ended the
  /// exports' builds; an export that was packing its archive finishes it.
  Handle<offlineexport::Manager, &offlineexport::Manager::Wait> offlineJobs;
  /// The stop has ended the deploys' builds and requests; each sends its
  /// last event before its channel goes.
  Handle<ctl::HostingDeploys, &ctl::HostingDeploys::Wait> hostingDeploys;
  /// Opened last: the local control pipe. It is joined after the speech
  /// service, the computer sync and the turns below have closed.
  JoinedThread controlPipe;

  Handle<voice::Service, &voice::Service::Close> voice;
  Handle<gitsync::Service, &gitsync::Service::Close> computerSync;
  std::shared_ptr<ctl::Channels> controls;
  Handle<chats::Turns, &chats::Turns::Close> turns;
  /// The texting service (openTextChat): it starts turns and watches exec
  /// sessions, so it goes before them; the engine hands it relayed texts
  /// and its operations, so it goes after the engine. It stops its watches
  /// and joins its tasks when it goes.
  std::shared_ptr<textchat::Service> textChat;
  Handle<automations::Engine, &closeAutomations> automations;  ///< none when its store can't be opened
  /// The reaper and the chat-ended start; it ends after the manager's
  /// sessions (a phone's connect can start the server) and before the
  /// automations and the turns close (a chat that ends then starts none).
  OnExit warmStarts;
  std::shared_ptr<StartupRelease> startup;
  /// The manager on the signalling connection; on the way out every session
  /// ends first, before the services they reach close.
  Handle<peer::Manager, &peer::Manager::Close> livePeers;
  StartupJobs startupJobs;
  std::shared_ptr<desktopbusy::DesktopBusy> busy;
  /// The uploader's final send, which the tracker's last report (below)
  /// goes into.
  Handle<telemetry::Uploader, &shutdownUploader> telemetryFlush;
  JoinedThread workTime;
  JoinedThread busyReporter;
  /// Without the desktop application: keep-awake and the updaters.
  Handle<HeadlessTasks, &HeadlessTasks::Join> headless;
  OnExit stoppedRecord;  ///< "quenlor agent stopped", once the heartbeat has ended
  /// Ends first: the wake window closes once the heartbeat, which opens it,
  /// has ended.
  Heartbeat heartbeat;
};

// The steps of the record that have no file of their own.

/// The task scripts over the settings found beside the assistant bridges,
/// with the desk chats' set-up (their per-chat files sit beside the
/// configuration; their environment comes from d.chatEnv) and the agent
/// guide of d.guides that the chat tasks give the Claude program.
std::shared_ptr<const tasks::Tasks> makeTaskScripts(const core::Config& cfg, const Services& d,
                                                    const base::Logger& log);

/// The terminal manager: the computer's pty terminals, shared by every
/// screen; its notifications go out through the push sender, and its
/// control and status changes to the local clients and peers.
/// The terminals of deskChats' desk chats send no notifications.
std::shared_ptr<term::Manager> openTerminals(const core::Config& cfg, PushSender push,
                                             const std::shared_ptr<peer::Events>& events,
                                             std::shared_ptr<const ctl::DeskChatRegistry> deskChats,
                                             const base::Logger& log);

/// The storage collector: sweeps, suggestions, low-space notices and
/// pressure relief; on a managed computer also the space reserve, whose
/// disk-full pause of the last run is in force again from here on.
std::shared_ptr<storagegc::GC> makeStorage(const core::Config& cfg, const Services& d);

/// The turns the agent starts by itself: wakes after a chat's background
/// job, automation runs and texted messages.
std::shared_ptr<chats::Turns> makeTurns(const core::Config& cfg, const Services& d);

/// The user's automations (startAutomations), made before the local socket
/// and the control pipe serve their first request. The apps reach the
/// engine's operations through the control channels, the assistants' tool
/// through the control pipe (pipeHandlers), and the relayed inbound events
/// through the signalling slot; all hold it weakly. Its relayed texts and
/// "text_" operations go to d.textChat. None when its store can't be opened.
std::shared_ptr<automations::Engine> openAutomations(const core::Config& cfg, const Services& d,
                                                     const base::Stop& stop);

}  // namespace quenlor::cmd
