// The automation operations: not built yet.
#include "agent/internal/automations/engine.h"
#include "pkg/base/format.h"

namespace quenlor::automations {

base::Result<std::string> Engine::Call(std::string_view op, std::string_view) {
  return base::Fail(base::Format("unknown op %q", op));
}
base::Result<std::string> Engine::CallTool(std::string_view op, std::string_view, const std::string&) {
  return base::Fail(base::Format("unknown op %q", op));
}

}  // namespace quenlor::automations
