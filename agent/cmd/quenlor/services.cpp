#include "agent/cmd/quenlor/services.h"

#include <utility>

#include "agent/cmd/quenlor/automations_setup.h"
#include "agent/cmd/quenlor/daemon.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/cmd/quenlor/storage.h"
#include "agent/cmd/quenlor/textchat_setup.h"
#include "agent/internal/publish/publish.h"
#include "agent/internal/tasks/tasks.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/chats/deskchats.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/ctl/ctl_channels.h"
#include "agent/internal/pkgshare/pkgshare.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::cmd {

void closeAutomations(automations::Engine& engine) {
  engine.Close();
  engine.WaitInbound();
}

std::shared_ptr<term::Manager> openTerminals(const core::Config& cfg, PushSender push,
                                             const std::shared_ptr<peer::Events>& events,
                                             std::shared_ptr<const ctl::DeskChatRegistry> deskChats,
                                             const base::Logger& log) {
  term::Options opts;
  opts.start = term::Start;
  opts.scrollback = cfg.ScrollbackBytes < 1 ? core::kDefaultScrollbackBytes : cfg.ScrollbackBytes;
  opts.log = log.Component("term");
  opts.notify = terminalNotifier(std::move(push), std::move(deskChats), log);
  auto terminals = std::make_shared<term::Manager>(std::move(opts));
  installTerminalHooks(*terminals, events);
  return terminals;
}

std::shared_ptr<const tasks::Tasks> makeTaskScripts(const core::Config& cfg, const Services& d,
                                                    const base::Logger& log) {
  tasks::Settings settings = chats::TaskSettings(cfg.APIURL, log.Component("peer"));
  settings.DeskChatSetup = chats::SetupDeskChats(d.deskDir, cfg.SocketPath(), d.chatEnv, log);
  settings.AndroidCheck = [plan = d.cloudPlan](const std::string& project, bool release) {
    return cloudplan::AndroidCheck(plan->Current(), project, release);
  };
  if (d.publishing) settings.PlaySigning = [m = d.publishing->manager] { return m->PlaySigningHome(); };
  if (d.guides) settings.ChatGuide = [guides = d.guides] { return guides->Write().first; };
  return std::make_shared<const tasks::Tasks>(std::move(settings));
}

std::shared_ptr<storagegc::GC> makeStorage(const core::Config& cfg, const Services& d) {
  StorageOptions o;
  o.workspaces = d.workspaces;
  o.configDir = cfg.Dir();
  o.filesRoot = d.filesRoot ? d.filesRoot->Root() : std::string();
  o.deviceID = cfg.DeviceID;
  o.managed = managed();
  o.terminals = d.terminals.get();
  o.sessions = d.execSessions;
  o.trash = d.trash;
  o.log = d.log;
  o.reserveEvery = periodSetting(base::Getenv("QUENLOR_RESERVE_EVERY"));
  // Dependency folders are shared among the chat workspaces' folders.
  if (d.sharer && d.workspaces)
    o.share = [sharer = d.sharer](const base::Stop& ctx) { return sharer->Pass(ctx).Freed; };
  return openStorage(o, d.push);
}

std::shared_ptr<chats::Turns> makeTurns(const core::Config& cfg, const Services& d) {
  chats::TurnDeps deps;
  deps.Features = d.on;
  deps.Files = d.filesRoot.get();
  deps.Git = d.git;
  deps.Workspaces = d.workspaces;
  deps.NotifySocket = cfg.SocketPath();
  deps.Log = d.peerDeps.Log;
  deps.Sessions = d.execSessions;
  deps.ChatEnv = d.chatEnv;
  return std::make_shared<chats::Turns>(std::move(deps));
}

std::shared_ptr<automations::Engine> openAutomations(const core::Config& cfg, const Services& d,
                                                     const base::Stop& stop) {
  // Their pushes go out through the push sender, their assistant runs are
  // agent-started turns, and every recorded run tells the clients to
  // refresh.
  std::shared_ptr<automations::Engine> engine =
      startAutomations(cfg.Dir(), d.push, d.events, d.turns.get(), d.signalling.sender, stop, d.log);
  if (!engine) return nullptr;
  // Relayed texts and the "text_" operations go to the texting service.
  routeTexts(*engine, d.textChat);
  d.controls->SetAutomations(automationsService(engine));
  // Held weakly: the signalling client's handler and hooks outlive the engine's use.
  d.signalling.inbound->Set([weak = std::weak_ptr<automations::Engine>(engine)](const v1::InboundEvent& ev) {
    if (auto e = weak.lock()) e->HandleInbound(ev);
  });
  return engine;
}

}  // namespace quenlor::cmd
