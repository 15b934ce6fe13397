// Command and process sources: not built yet.
#include "agent/internal/automations/engine.h"

namespace quenlor::automations {

base::Status Engine::runCommandSource(const base::Stop&, const Automation&, const EmitFunc&) {
  return base::Fail("command sources aren't available on this agent yet");
}
base::Status Engine::runProcess(const base::Stop&, const Automation&, const EmitFunc&) {
  return base::Fail("process sources aren't available on this agent yet");
}

}  // namespace quenlor::automations
