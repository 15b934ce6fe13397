// Line scripts and the mail watcher: not built yet.
#include "agent/internal/automations/engine.h"
#include "pkg/base/format.h"

namespace quenlor::automations {

base::Status Engine::runScriptSource(const base::Stop&, const Automation&, const EmitFunc&) {
  return base::Fail("script sources aren't available on this agent yet");
}
base::Status Engine::runIMAP(const base::Stop&, const Automation&, const EmitFunc&) {
  return base::Fail("imap sources aren't available on this agent yet");
}
nlohmann::ordered_json Engine::IMAPTest(const base::Stop&, const std::string&, int64_t, const std::string&,
                                        const std::string&, const std::string&) {
  return {{"ok", false}, {"folders", nlohmann::ordered_json::array()}, {"error", "mailbox checks aren't available yet"}};
}

}  // namespace quenlor::automations
