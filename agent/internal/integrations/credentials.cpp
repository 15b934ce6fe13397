#include <chrono>
#include <mutex>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/refresh.h"
#include "agent/internal/integrations/vault.h"

namespace quenlor::integrations {

Manager::Manager(std::string vault_path, ManagerOptions options)
    : options_([&] {
        if (!options.Refresher) options.Refresher = std::make_shared<integrations::Refresher>();
        return std::move(options);
      }()),
      path_(std::move(vault_path)) {}

void Manager::SetRefreshCreds(std::string api_url, std::string device_token) {
  std::unique_lock lk(mu_);
  apiURL_ = std::move(api_url);
  deviceToken_ = std::move(device_token);
}

std::pair<std::string, std::string> Manager::RefreshCreds() const {
  std::shared_lock lk(mu_);
  return {apiURL_, deviceToken_};
}

base::Status Manager::SetCredential(const v1::SetIntegrationCredential& req) {
  if (!req.has_credential() || req.credential().provider().empty()) return base::Fail(InvalidArg("provider is required"));
  const auto& cred = req.credential();
  StoredCred rec;
  bool any = false;
  for (const auto& [k, v] : cred.fields()) {
    rec.fields[k] = v;
    any = any || !v.empty();
  }
  if (!any) return base::Fail(InvalidArg("at least one non-empty field is required"));
  rec.label = cred.label();
  rec.updatedAt = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  return UpdateVault(path_, true, [&](Providers& p) {
    p[cred.provider()] = std::move(rec);
    return true;
  });
}

base::Status Manager::DeleteCredential(const std::string& provider) {
  if (provider.empty()) return base::Fail(InvalidArg("provider is required"));
  return UpdateVault(path_, false, [&](Providers& p) { return p.erase(provider) > 0; });
}

v1::ListIntegrationsResult Manager::List() const {
  v1::ListIntegrationsResult out;
  auto vault = LoadVault(path_);
  if (!vault) return out;
  for (const auto& [name, c] : *vault) {  // ascending byte order: a std::map of std::string
    auto* st = out.add_integrations();
    st->set_provider(name);
    st->set_connected(true);
    for (const auto& [k, v] : c.fields) {
      if (k.rfind("__", 0) != 0) st->add_field_names(k);
    }
    st->set_label(c.label);
    st->set_updated_at_unix(c.updatedAt);
  }
  return out;
}

}  // namespace quenlor::integrations
