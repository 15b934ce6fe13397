// The daemon's background jobs of the start: the sharing of existing chat
// worktrees' files, the guide documents and the clean-up of what older
// versions left in projects, the starter projects, and the coding
// assistants' set-up in every project once those have ended; and the
// release of the pages only start-up touched, once it is done.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::files {
class Service;
}
namespace quenlor::git {
class Service;
}

namespace quenlor::chats {
class ProjectAgents;
}
namespace quenlor::framework {
class Guides;
}

namespace quenlor::cmd {

class StartupRelease;

/// Start-up is done once the agent is signed in (the first signalling
/// connection) and, with a files root, the project set-up has ended (with
/// the starter seeding and the guide clean-up it waits for): the pages only
/// start-up touched are let go of then ("start-up done" with
/// released_bytes).
std::shared_ptr<StartupRelease> makeStartupRelease(const std::shared_ptr<files::Service>& filesRoot,
                                                   const base::Logger& log);

/// The jobs, each ending early on the daemon's stop. Without a files root
/// the guide clean-up runs alone (the other jobs need projects); with one,
/// the project set-up task waits for the starter seeding and the clean-up
/// and holds them.
struct StartupJobs {
  JoinedThread projectAgents;
  JoinedThread starterSeeding;
  JoinedThread guideCleanup;
  JoinedThread worktreeMigration;
};

/// Starts the jobs; the project set-up task runs projectAgents over the
/// files root. git may be null.
StartupJobs startStartupJobs(const core::Config& cfg, const std::shared_ptr<files::Service>& filesRoot,
                             const std::shared_ptr<git::Service>& git,
                             const std::shared_ptr<const framework::Guides>& guides,
                             std::shared_ptr<chats::ProjectAgents> projectAgents,
                             std::shared_ptr<StartupRelease> startup, const base::Stop& stop,
                             const base::Logger& log);

}  // namespace quenlor::cmd
