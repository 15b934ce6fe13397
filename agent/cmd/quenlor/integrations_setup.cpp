#include "agent/cmd/quenlor/integrations_setup.h"

#include <utility>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/refresh.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/integrationtool/tool.h"
#include "agent/internal/telemetry/guard.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {

namespace {

// The control channels tell the vault's refusals by this kind without
// depending on the vault's package.
static_assert(ctl::kIntegrationsInvalidArgKind == integrations::kInvalidArg);

class ManagerIntegrations final : public ctl::IntegrationsService {
 public:
  explicit ManagerIntegrations(std::shared_ptr<integrations::Manager> m) : m_(std::move(m)) {}

  base::Status SetCredential(const v1::SetIntegrationCredential& req) override { return m_->SetCredential(req); }
  v1::ListIntegrationsResult List() override { return m_->List(); }
  base::Status DeleteCredential(const std::string& provider) override { return m_->DeleteCredential(provider); }
  v1::TestIntegrationResult Test(const std::string& provider) override { return m_->Test(provider); }
  base::Status SetMcpTrust(const std::string& project, const std::string& name,
                           const std::string& fingerprint) override {
    return m_->SetMcpTrust(project, name, fingerprint);
  }
  base::Status RemoveMcpTrust(const std::string& project, const std::string& name) override {
    return m_->RemoveMcpTrust(project, name);
  }
  std::map<std::string, std::string> GetMcpTrust(const std::string& project) override {
    return m_->GetMcpTrust(project);
  }
  base::Result<std::string> GetGlobalMcp() override { return m_->GetGlobalMcp(); }
  base::Status SetGlobalMcp(std::string_view json) override { return m_->SetGlobalMcp(json); }
  base::Result<ctl::McpOAuthStarted> McpOAuthStart(const base::Stop& stop, const std::string& provider,
                                                   const std::string& label, const std::string& mcp_spec) override {
    auto started = m_->McpOAuthStart(stop, provider, label, mcp_spec);
    if (!started) return base::Fail(std::move(started).error());
    return ctl::McpOAuthStarted{std::move(started->authorizationURL), std::move(started->state)};
  }
  base::Status McpOAuthComplete(const base::Stop& stop, const std::string& provider, const std::string& code,
                                const std::string& state) override {
    return m_->McpOAuthComplete(stop, provider, code, state);
  }
  base::Result<v1::CliLoginStatusResult> CliLoginStatus(const base::Stop& stop, const std::string& provider) override {
    return m_->CliLoginStatus(stop, provider);
  }
  base::Result<v1::CliLoginStartResult> CliLoginStart(const base::Stop& stop, const std::string& provider) override {
    return m_->CliLoginStart(stop, provider);
  }
  base::Result<v1::CliLoginCompleteResult> CliLoginComplete(const base::Stop& stop, const std::string& provider,
                                                            const std::string& session_id,
                                                            const std::string& code) override {
    return m_->CliLoginComplete(stop, provider, session_id, code);
  }
  base::Status CliLoginCancel(const std::string& provider, const std::string& session_id) override {
    return m_->CliLoginCancel(provider, session_id);
  }

 private:
  std::shared_ptr<integrations::Manager> m_;
};

class AuthStoreGitHub final : public integrationtool::GitHubAuth {
 public:
  explicit AuthStoreGitHub(std::shared_ptr<git::AuthStore> a) : a_(std::move(a)) {}
  v1::GitAuthDeviceFinishResult PollDeviceFlow() override { return a_->PollDeviceFlow(); }
  base::Result<v1::GitAuthDeviceStartResult> StartDeviceFlow() override { return a_->StartDeviceFlow(); }
  std::string Token() override { return a_->Token(); }

 private:
  std::shared_ptr<git::AuthStore> a_;
};

}  // namespace

std::shared_ptr<ctl::IntegrationsService> integrationsService(std::shared_ptr<integrations::Manager> m) {
  return std::make_shared<ManagerIntegrations>(std::move(m));
}

std::shared_ptr<integrationtool::GitHubAuth> gitHubAuth(std::shared_ptr<git::AuthStore> auth) {
  if (!auth) return nullptr;
  return std::make_shared<AuthStoreGitHub>(std::move(auth));
}

Integrations startIntegrations(const core::Config& cfg, bool enabled, std::shared_ptr<git::AuthStore> gitAuth,
                               std::shared_ptr<integrations::Refresher> refresher, const base::Stop& stop,
                               const base::Logger& log) {
  Integrations out;
  if (!enabled) return out;
  const std::string dir = cfg.Dir();
  const std::string vault = base::JoinPath(dir, std::string(integrations::kVaultFile));

  integrations::ManagerOptions opts;
  opts.ToolchainEnv = [] { return exec::ToolchainEnv(); };
  opts.Refresher = refresher;
  out.manager = std::make_shared<integrations::Manager>(vault, std::move(opts));
  out.manager->SetRefreshCreds(cfg.APIURL, cfg.DeviceToken);
  out.service = integrationsService(out.manager);

  if (!cfg.APIURL.empty()) {
    out.refresher = std::thread([stop, dir, refresher, api = cfg.APIURL, token = cfg.DeviceToken,
                                 log = log.Component("integrations")] {
      base::SetThreadName("integrations.refresh");
      telemetry::Recover("integrations.refresh", [&] {
        do {
          refresher->RefreshAndLog(stop, dir, api, token, log);
        } while (!stop.WaitFor(kRefreshEvery));
      });
    });
  }

  auto tool = std::make_shared<integrationtool::Tool>();
  tool->vault = integrationtool::ManagerVault(out.manager);
  tool->Servers = integrationtool::ManagerStore(out.manager);
  tool->APIURL = cfg.APIURL;
  tool->TakeSecret = [dir](const std::string& name) { return integrations::TakeSecret(dir, name); };
  tool->ReadSecret = [dir](const std::string& name) { return integrations::ReadSecret(dir, name); };
  tool->VaultPath = vault;
  tool->ConfigDir = dir;
  // The agent's own environment, then the toolchain's entries, which win.
  tool->Env = [] { return exec::MergeEnv(exec::Environ(), exec::ToolchainEnv()); };
  tool->GitHub = gitHubAuth(std::move(gitAuth));
  out.tool = std::move(tool);
  return out;
}

}  // namespace quenlor::cmd
