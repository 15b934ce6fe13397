// The computer sync as the daemon wires it: pushes to the other computers,
// the serving side of theirs, the automatic sync of the projects' bases and
// the repository watch; its hooks in the git service, the agent's own turns
// and the signalling connection.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/hooks.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::automations {
class Engine;
}
namespace quenlor::chats {
class Turns;
}
namespace quenlor::core {
class Config;
}
namespace quenlor::files {
class Service;
}
namespace quenlor::git {
class Service;
}
namespace quenlor::gitsync {
class Service;
}
namespace quenlor::peer {
class Manager;
}
namespace quenlor::signal {
class Client;
}

namespace quenlor::cmd {

class StartupRelease;

/// The computer sync. It dials the other computers through the peer
/// manager; its events go to every local client and peer, its notices out
/// through the push sender ("sync push failed", warn, when that fails).
/// git, userStoreGit and filesRoot may be null.
std::shared_ptr<gitsync::Service> makeComputerSync(const core::Config& cfg, std::shared_ptr<peer::Manager> manager,
                                                   const std::shared_ptr<git::Service>& git,
                                                   const std::shared_ptr<git::Service>& userStoreGit,
                                                   const std::shared_ptr<files::Service>& filesRoot,
                                                   const std::shared_ptr<peer::Events>& events, PushSender push,
                                                   const base::Logger& log);

/// The computer sync's hooks: before a chat branches from a project's base
/// the base is freshened from the other computers (waiting as long as
/// "QUENLOR_FRESHEN_WAIT" says), merged chat work saved on a base is hinted
/// to them and pushed online, the turns the agent starts by itself freshen
/// the base of their chat worktrees first (every signalling connection
/// starts a catch-up over the projects with automatic sync on:
/// wireOnConnect). The hooks hold the service weakly. git may be null.
void wireComputerSync(const std::shared_ptr<git::Service>& git, const std::shared_ptr<gitsync::Service>& computerSync,
                      chats::Turns& turns);

/// The signalling client's connect hook: the automations' route table goes
/// out first, then the computer sync starts its catch-up over the projects
/// with automatic sync on, which ends once the daemon stops. Both are held
/// weakly. The first connection ends one of the start-up jobs (the catch-up
/// waits a while before it starts, so it is not one of them).
void wireOnConnect(signal::Client& signalling, std::weak_ptr<automations::Engine> engine,
                   const std::shared_ptr<gitsync::Service>& computerSync, const base::Stop& stop,
                   std::shared_ptr<StartupRelease> startup);

}  // namespace quenlor::cmd
