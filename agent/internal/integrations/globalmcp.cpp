#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"

namespace quenlor::integrations {

std::string Manager::GlobalMcpPath() const { return {}; }
std::string Manager::TrustPath() const { return {}; }
base::Result<std::string> Manager::GetGlobalMcp() { return base::Fail("not built yet"); }
base::Status Manager::SetGlobalMcp(std::string_view) { return base::Fail("not built yet"); }
base::Status Manager::SetMcpTrust(const std::string&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Status Manager::RemoveMcpTrust(const std::string&, const std::string&) { return base::Fail("not built yet"); }
std::map<std::string, std::string> Manager::GetMcpTrust(const std::string&) { return {}; }

std::string StableJSON(const nlohmann::json&) { return {}; }
std::string SpecFingerprint(const nlohmann::json&) { return {}; }

}  // namespace quenlor::integrations
