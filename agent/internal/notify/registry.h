// The process-wide handler registry as the server reads it. Internal to the package.
#pragma once

#include <string>

#include "agent/internal/notify/notify.h"

namespace quenlor::notify::registry {

/// The handler registered under the tool name, or an empty function.
ToolHandler Tool(const std::string& name);
HostingHandler Hosting();
PublishHandler Publish();
IntegrationsHandler Integrations();
TicketHandler Ticket();
StorageHandler Storage();
AutomationsHandler Automations();

}  // namespace quenlor::notify::registry
