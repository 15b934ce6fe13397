#include <mutex>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/vault.h"

namespace quenlor::integrations {

Manager::Manager(std::string vault_path, ManagerOptions options)
    : options_(std::move(options)), path_(std::move(vault_path)) {}

void Manager::SetRefreshCreds(std::string api_url, std::string device_token) {
  std::unique_lock lk(mu_);
  apiURL_ = std::move(api_url);
  deviceToken_ = std::move(device_token);
}

std::pair<std::string, std::string> Manager::RefreshCreds() const {
  std::shared_lock lk(mu_);
  return {apiURL_, deviceToken_};
}

base::Status Manager::SetCredential(const v1::SetIntegrationCredential&) { return base::Fail("not built yet"); }
base::Status Manager::DeleteCredential(const std::string&) { return base::Fail("not built yet"); }
v1::ListIntegrationsResult Manager::List() const { return {}; }

}  // namespace quenlor::integrations
