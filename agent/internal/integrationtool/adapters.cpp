// The integrations Manager seen through the tool's two interfaces.
#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrationtool/tool.h"

namespace quenlor::integrationtool {

namespace {

class managerVault final : public Vault {
 public:
  explicit managerVault(std::shared_ptr<integrations::Manager> m) : m_(std::move(m)) {}

  v1::ListIntegrationsResult List() override { return m_->List(); }

  base::Status McpOAuthComplete(const base::Stop& stop, const std::string& provider, const std::string& code,
                                const std::string& state) override {
    return m_->McpOAuthComplete(stop, provider, code, state);
  }

  base::Result<std::pair<std::string, std::string>> McpOAuthStart(const base::Stop& stop, const std::string& provider,
                                                                  const std::string& label,
                                                                  const std::string& spec_json) override {
    auto r = m_->McpOAuthStart(stop, provider, label, spec_json);
    if (!r) return base::Fail(r.error());
    return std::pair{std::move(r->authorizationURL), std::move(r->state)};
  }

  base::Status SetCredential(const v1::SetIntegrationCredential& req) override { return m_->SetCredential(req); }

 private:
  std::shared_ptr<integrations::Manager> m_;
};

class managerStore final : public ServerStore {
 public:
  explicit managerStore(std::shared_ptr<integrations::Manager> m) : m_(std::move(m)) {}

  base::Status DeleteCredential(const std::string& provider) override { return m_->DeleteCredential(provider); }
  base::Result<std::string> GetGlobalMcp() override { return m_->GetGlobalMcp(); }
  std::map<std::string, std::string> GetMcpTrust(const std::string& project) override {
    return m_->GetMcpTrust(project);
  }
  base::Status RemoveMcpTrust(const std::string& project, const std::string& name) override {
    return m_->RemoveMcpTrust(project, name);
  }
  base::Status SetGlobalMcp(const std::string& json) override { return m_->SetGlobalMcp(json); }
  base::Status SetMcpTrust(const std::string& project, const std::string& name,
                           const std::string& fingerprint) override {
    return m_->SetMcpTrust(project, name, fingerprint);
  }
  v1::TestIntegrationResult Test(const std::string& provider) override { return m_->Test(provider); }

 private:
  std::shared_ptr<integrations::Manager> m_;
};

}  // namespace

std::shared_ptr<Vault> ManagerVault(std::shared_ptr<integrations::Manager> m) {
  if (!m) return nullptr;
  return std::make_shared<managerVault>(std::move(m));
}

std::shared_ptr<ServerStore> ManagerStore(std::shared_ptr<integrations::Manager> m) {
  if (!m) return nullptr;
  return std::make_shared<managerStore>(std::move(m));
}

}  // namespace quenlor::integrationtool
