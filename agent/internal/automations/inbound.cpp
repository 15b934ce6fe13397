// Relayed inbound events and the route table: not built yet.
#include "agent/internal/automations/engine.h"

namespace quenlor::automations {

void Engine::loadInbound() {}
void Engine::startInbox() {}
void Engine::HandleInbound(const v1::InboundEvent&) {}
void Engine::SendRoutes() {}
void Engine::SetTextHandler(std::function<void(const std::string&)>) {}
void Engine::WaitInbound() {}

}  // namespace quenlor::automations
