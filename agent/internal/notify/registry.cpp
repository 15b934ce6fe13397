#include "agent/internal/notify/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace quenlor::notify {
namespace {

// Tool handlers may be registered at any time; the slots are normally filled
// once during start-up, but a lock keeps late or repeated sets safe too.
std::shared_mutex toolMu;
std::map<std::string, ToolHandler, std::less<>> toolHandlers;

std::shared_mutex slotMu;
HostingHandler hostingHandler;
PublishHandler publishHandler;
IntegrationsHandler integrationsHandler;
TicketHandler ticketHandler;
StorageHandler storageHandler;
AutomationsHandler automationsHandler;

template <typename H>
void SetSlot(H& slot, H h) {
  std::unique_lock lock(slotMu);
  slot = std::move(h);
}

template <typename H>
H GetSlot(const H& slot) {
  std::shared_lock lock(slotMu);
  return slot;
}

}  // namespace

void SetToolHandler(const std::string& name, ToolHandler h) {
  std::unique_lock lock(toolMu);
  if (h) toolHandlers[name] = std::move(h);
  else toolHandlers.erase(name);
}

void SetHostingHandler(HostingHandler h) { SetSlot(hostingHandler, std::move(h)); }
void SetPublishHandler(PublishHandler h) { SetSlot(publishHandler, std::move(h)); }
void SetIntegrationsHandler(IntegrationsHandler h) { SetSlot(integrationsHandler, std::move(h)); }
void SetTicketHandler(TicketHandler h) { SetSlot(ticketHandler, std::move(h)); }
void SetStorageHandler(StorageHandler h) { SetSlot(storageHandler, std::move(h)); }
void SetAutomationsHandler(AutomationsHandler h) { SetSlot(automationsHandler, std::move(h)); }

namespace registry {

ToolHandler Tool(const std::string& name) {
  std::shared_lock lock(toolMu);
  auto it = toolHandlers.find(name);
  return it == toolHandlers.end() ? ToolHandler() : it->second;
}

HostingHandler Hosting() { return GetSlot(hostingHandler); }
PublishHandler Publish() { return GetSlot(publishHandler); }
IntegrationsHandler Integrations() { return GetSlot(integrationsHandler); }
TicketHandler Ticket() { return GetSlot(ticketHandler); }
StorageHandler Storage() { return GetSlot(storageHandler); }
AutomationsHandler Automations() { return GetSlot(automationsHandler); }

}  // namespace registry
}  // namespace quenlor::notify
