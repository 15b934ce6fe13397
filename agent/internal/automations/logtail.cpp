// The log-file source: not built yet.
#include "agent/internal/automations/engine.h"

namespace quenlor::automations {

base::Status Engine::runLogTail(const base::Stop&, const Automation&, const EmitFunc&) {
  return base::Fail("log sources aren't available on this agent yet");
}

}  // namespace quenlor::automations
