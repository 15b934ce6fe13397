#include "agent/internal/integrationtool/tool.h"

namespace quenlor::integrationtool {

std::shared_ptr<Vault> ManagerVault(std::shared_ptr<integrations::Manager>) { return nullptr; }
std::shared_ptr<ServerStore> ManagerStore(std::shared_ptr<integrations::Manager>) { return nullptr; }

}  // namespace quenlor::integrationtool
