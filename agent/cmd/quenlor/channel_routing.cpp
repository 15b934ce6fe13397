#include "agent/cmd/quenlor/channel_routing.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/services.h"
#include "agent/internal/chats/exec_channels.h"
#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/ctl/ctl_channels.h"
#include "agent/internal/ctl/ctl_term_service.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/desktopipc/broker.h"
#include "agent/internal/gitsync/service.h"
#include "agent/internal/peer/router.h"
#include "agent/internal/warmrun/warmrun.h"

namespace quenlor::cmd {
namespace {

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

}  // namespace

std::shared_ptr<chats::ExecChannels> makeExecChannels(const core::Config& cfg, const Services& d,
                                                      const base::Logger& peerLog) {
  chats::ExecDeps deps;
  deps.Features = d.on;
  deps.Files = d.filesRoot.get();
  deps.Workspaces = d.workspaces;
  deps.Sessions = d.execSessions;
  deps.Tasks = d.taskScripts;
  deps.Guides = d.guides;
  deps.ProjectAgents = d.projectAgents;
  deps.NotifySocket = cfg.SocketPath();
  deps.APIURL = cfg.APIURL;
  deps.DeviceToken = cfg.DeviceToken;
  deps.Refresher = d.tokenRefresher;
  deps.Log = peerLog;
  // The texting service, made later, hears of the chats that the channels
  // start through ExecChannels::SetAppChatHook (openTextChat).
  return std::make_shared<chats::ExecChannels>(std::move(deps));
}

void ChatMCPEnv::Serve(std::weak_ptr<chats::ExecChannels> channels) {
  std::lock_guard lock(mu_);
  channels_ = std::move(channels);
}

std::vector<std::string> ChatMCPEnv::operator()() const {
  std::shared_ptr<chats::ExecChannels> channels;
  {
    std::lock_guard lock(mu_);
    channels = channels_.lock();
  }
  return channels ? channels->MCPEnv() : std::vector<std::string>{};
}

chats::ChatEnvSources chatEnv(std::shared_ptr<const framework::Guides> guides, std::shared_ptr<const ChatMCPEnv> mcp) {
  return chats::ChatEnvSources{std::move(guides), [mcp = std::move(mcp)] { return (*mcp)(); }};
}

forward::Config forwardConfig(const core::Config& cfg, const core::Features& on) {
  forward::Config forwards;
  forwards.Enabled = on.Forward;
  forwards.AllowedPorts = cfg.Forward.AllowedPorts;
  return forwards;
}

std::shared_ptr<ctl::Channels> makeControls(const core::Config& cfg, const Services& d, const base::Stop& stop) {
  ctl::Deps deps;
  deps.Features = d.on;
  deps.NotifySocket = cfg.SocketPath();
  deps.ConfigPath = cfg.Path();
  deps.APIURL = cfg.APIURL;
  deps.DeviceToken = cfg.DeviceToken;
  deps.Version = G().version;
  deps.Files = d.filesRoot.get();
  deps.Sessions = d.execSessions;
  deps.TaskScripts = d.taskScripts;
  deps.SetupSteps = d.setupSteps;
  deps.RemoteJobs = d.remoteJobs;
  deps.DeskChats = d.deskChats;
  deps.DeskDir = d.deskDir;
  deps.Trash = d.trash;
  deps.KeepAwake = d.keepAwake;
  deps.StopWarmIn = [weak = std::weak_ptr<warmrun::Manager>(d.warm)](const std::string& folder) {
    if (auto w = weak.lock()) w->StopIn(folder);
  };
  deps.Git = d.git;
  deps.Workspaces = d.workspaces;
  deps.Emulator = d.devices.emulatorCalls;
  deps.Devices = d.devices.deviceCalls;
  // Speech on this computer for the phone; on a managed computer it only
  // says that it is unavailable.
  deps.Voice = std::make_shared<VoiceCalls>(d.voice.get(), stop);
  deps.Integrations = d.integrations->service;
  if (d.publishing) deps.Publish = d.publishing->service;
  deps.OfflineJobs = d.offlineJobs.get();
  deps.HostingTasks = d.hostingDeploys.get();
  deps.Log = d.peerDeps.Log;
  // The desktop application holds the hosting approvals and installs the
  // desktop updates.
  deps.Approvals = d.broker;
  deps.Updater = d.broker;
  deps.Term = std::make_shared<ctl::ManagerTerminals>(d.terminals.get());
  deps.Storage = d.storage;
  deps.Herdr = d.herdr.watcher;
  deps.HerdrMirror = d.herdr.mirrorSetting;
  // One set of workers for every client's workspaces calls, each client
  // with its share, so that no client's burst grows the agent's threads.
  deps.WorkspacesWork = std::make_shared<ctl::SharedTasks>(ctl::ShareLimits{});
  return std::make_shared<ctl::Channels>(std::move(deps), d.events->Publisher(), d.computerSync.get());
}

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

}  // namespace quenlor::cmd
