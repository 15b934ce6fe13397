#include "agent/internal/integrationtool/tool.h"

namespace quenlor::integrationtool {

base::Result<nlohmann::json> Tool::listServers(const std::string&) { return base::Fail("not built yet"); }
std::optional<nlohmann::json> Tool::localStatus(const std::string&, const std::string&) { return std::nullopt; }
base::Result<bool> Tool::switchLocal(const std::string&, const std::string&, bool) { return false; }
base::Result<nlohmann::json> Tool::removeServer(const std::string&, const Args&) { return base::Fail("not built yet"); }

}  // namespace quenlor::integrationtool
