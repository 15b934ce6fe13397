// The channels that clients open, by label, and the services behind them:
// the exec channels (programs and assistant chats that clients run here),
// the control channels over the daemon's services, the TCP forwards and the
// computer sync's channels.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/core/config.h"
#include "agent/internal/forward/forward.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::chats {
class ExecChannels;
}
namespace quenlor::ctl {
class Channels;
}
namespace quenlor::files {
class Service;
}
namespace quenlor::gitsync {
class Service;
}
namespace quenlor::peer {
class Router;
}
namespace quenlor::workspaces {
class Service;
}

namespace quenlor::cmd {

struct Services;

/// The exec channels, over the record's files, workspaces, sessions, task
/// scripts and guides.
std::shared_ptr<chats::ExecChannels> makeExecChannels(const core::Config& cfg, const Services& d,
                                                      const base::Logger& peerLog);

/// The user's MCP servers as the chats the agent starts itself (desk chats,
/// its own turns) reach them: through the exec channels' proxy and manifest
/// (held weakly), once Serve has named the channels, which are made after
/// the task scripts that run those chats; none before. Thread-safe.
class ChatMCPEnv {
 public:
  void Serve(std::weak_ptr<chats::ExecChannels> channels);
  std::vector<std::string> operator()() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<chats::ExecChannels> channels_;
};

/// What the chats the agent starts itself take from its services: the
/// guides and the MCP entries of mcp.
chats::ChatEnvSources chatEnv(std::shared_ptr<const framework::Guides> guides, std::shared_ptr<const ChatMCPEnv> mcp);

/// The TCP forwarder's settings.
forward::Config forwardConfig(const core::Config& cfg, const core::Features& on);

/// The control channels over the daemon's services made so far; the
/// computer sync, held weakly, serves their sync requests. Each speech call
/// runs under stop, so that a shutdown ends a call that waits on the worker.
std::shared_ptr<ctl::Channels> makeControls(const core::Config& cfg, const Services& d, const base::Stop& stop);

/// The services of the channels by label: "ctl" the control channels,
/// "fwd-" the forwards, "exec-" the exec channels, and the computer sync's
/// prefixes that sync (held weakly; while it is absent they are closed).
/// The MCP proxy's ports are kept out of every forward.
void routeChannels(peer::Router& router, const std::shared_ptr<gitsync::Service>& computerSync,
                   const std::shared_ptr<ctl::Channels>& controls,
                   const std::shared_ptr<chats::ExecChannels>& execChannels, forward::Config forwards);

}  // namespace quenlor::cmd
