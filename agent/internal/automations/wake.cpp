// Wake windows of managed cloud computers: not built yet, so no window is
// ever open.
#include "agent/internal/automations/engine.h"

namespace quenlor::automations {

void Engine::loadWake() {}
bool Engine::inWake(const std::string&) { return false; }
void Engine::countedSinceBoot(const std::string&, std::chrono::milliseconds) {}

}  // namespace quenlor::automations
