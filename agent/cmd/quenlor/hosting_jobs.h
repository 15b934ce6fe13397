// The long builds the agent runs for its clients, each with the agent's
// environment and the toolchain's entries after it (so they win): the
// offline exports and the website deploys of the control channels, and the
// runner of the assistants' hosting tool on the control pipe.
#pragma once

#include <memory>

#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::ctl {
class HostingDeploys;
}
namespace quenlor::hosting {
class Deployer;
}
namespace quenlor::hostingops {
struct Runner;
}
namespace quenlor::offlineexport {
class Manager;
}

namespace quenlor::cmd {

/// One offline export manager for the agent's whole life: a job started on
/// one channel is followed from any other. The stop ends a running build's
/// process tree; Wait lets an export that was packing its archive finish.
std::shared_ptr<offlineexport::Manager> makeOfflineJobs(const base::Stop& stop);

/// The website deploys of the control channels: they build with the chat's
/// toolchain and end with the agent (the stop ends their builds and
/// requests; Wait lets each send its last event), or once one has gone for
/// its stall limit without an event: "QUENLOR_DEPLOY_STALL" (a duration
/// such as "2s") sets that limit, else the deploys' own holds.
std::shared_ptr<ctl::HostingDeploys> makeHostingDeploys(std::shared_ptr<hosting::Deployer> deployer,
                                                        const base::Stop& stop);

/// The assistants' hosting tool: one runner for the agent's life, signed in
/// as the control channels are; its builds get the same environment and its
/// secrets come from this computer's vault.
std::shared_ptr<hostingops::Runner> makeHostingRunner(const core::Config& cfg,
                                                      std::shared_ptr<hosting::Deployer> deployer);

}  // namespace quenlor::cmd
