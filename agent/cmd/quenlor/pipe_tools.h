// The handlers the daemon installs on the local control pipe for the
// assistants' tools and the desktop application's deploy tickets, each with
// the service it drives. Each install step gives the holder that clears its
// handlers again on the way out.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "agent/cmd/quenlor/integrations_setup.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::desktopipc {
class Broker;
}
namespace quenlor::installtool {
class Tool;
}
namespace quenlor::storagegc {
class GC;
}

namespace quenlor::cmd {

/// The integrations vault, only with its feature on (startIntegrations):
/// the control channels and the assistants' tool reach it, and its expiring
/// tokens are refreshed now and every ten minutes. The tool is installed
/// with notify::SetIntegrationsHandler; end it with endIntegrations.
std::shared_ptr<Integrations> openIntegrations(const core::Config& cfg, bool enabled,
                                               std::shared_ptr<git::AuthStore> gitAuth, const base::Stop& stop,
                                               const base::Logger& log);

/// Clears the integrations handler, then waits for the refresh timer (the
/// daemon's stop ends it).
void endIntegrations(Integrations& parts);

/// The link with the desktop application, when it started the agent: it
/// holds the hosting approvals and installs the desktop updates. None
/// otherwise.
std::shared_ptr<desktopipc::Broker> openBroker(const base::Logger& log);

/// Installs notify::SetTicketHandler: the assistants' deploy tickets are
/// asked of the desktop application.
OnExit installTicketHandler(std::shared_ptr<desktopipc::Broker> broker, const base::Logger& log);

/// The assistants' storage tool ("storage" of notify::SetToolHandler) and
/// the make-room request (notify::SetStorageHandler), both over the
/// collector.
OnExit installStorageTools(std::shared_ptr<storagegc::GC> storage, const base::Logger& log);

/// The assistants' install tool ("install" of notify::SetToolHandler).
OnExit installInstallTool(std::shared_ptr<installtool::Tool> tool, const base::Logger& log);

}  // namespace quenlor::cmd
