#include "agent/internal/integrations/servers.h"

namespace quenlor::integrations {

std::optional<ServerList> ReadServers(const std::string&) { return std::nullopt; }
base::Result<nlohmann::json> ResolveUserServer(const std::string&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<std::string> ExpandMcpValue(const std::string&, std::string_view, const EnvLookup&) {
  return base::Fail("not built yet");
}
base::Result<StdioLaunch> StdioCommand(const std::string&, const nlohmann::json&, const EnvLookup&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::integrations
