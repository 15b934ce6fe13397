// The handlers of the local control pipe for the assistants' tools and the
// desktop application's deploy tickets, each over the service it drives,
// and the integrations and the desktop link they reach.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/integrations_setup.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::desktopipc {
class Broker;
}

namespace quenlor::cmd {

/// The integrations vault, only with its feature on (startIntegrations):
/// the control channels and the assistants' tool reach it, and its expiring
/// tokens are refreshed now and every ten minutes; end it with
/// endIntegrations.
std::shared_ptr<Integrations> openIntegrations(const core::Config& cfg, bool enabled,
                                               std::shared_ptr<git::AuthStore> gitAuth,
                                               std::shared_ptr<integrations::Refresher> refresher,
                                               const base::Stop& stop, const base::Logger& log);

/// Waits for the refresh timer (the daemon's stop ends it).
void endIntegrations(Integrations& parts);

/// The link with the desktop application, when it started the agent: it
/// holds the hosting approvals and installs the desktop updates. None
/// otherwise.
std::shared_ptr<desktopipc::Broker> openBroker(const base::Logger& log);

struct Services;

/// What the control pipe answers with, over the record's services: the
/// push sender, git merges and turn wakes; the assistants' storage tool
/// ("storage") and install tool ("install"), the make-room request, the
/// hosting, publish and integrations tools, the automations tool and the
/// deploy tickets, which are asked of the desktop application. Each is left
/// empty where its service is absent.
notify::Handlers pipeHandlers(const Services& d);

}  // namespace quenlor::cmd
