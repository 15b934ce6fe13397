// The daemon's integrations: the vault's Manager over the configuration
// folder, its token refresh at the start and every ten minutes, the
// assistants' integrations tool over it, and the adapters through which the
// control channels and the tool reach the Manager and the git service's
// GitHub sign-in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::ctl {
class IntegrationsService;
}
namespace quenlor::git {
class AuthStore;
}
namespace quenlor::integrations {
class Manager;
class Refresher;
}
namespace quenlor::integrationtool {
class GitHubAuth;
class Tool;
}  // namespace quenlor::integrationtool

namespace quenlor::cmd {

/// How often the daemon refreshes expiring tokens.
inline constexpr std::chrono::seconds kRefreshEvery{600};

/// What the daemon makes for the integrations feature. All empty when the
/// feature is off.
struct Integrations {
  std::shared_ptr<integrations::Manager> manager;
  std::shared_ptr<ctl::IntegrationsService> service;  ///< the Manager as the control channels see it
  std::shared_ptr<integrationtool::Tool> tool;
  /// The refresh timer; runs only when the API address is set. It ends when
  /// the daemon's stop is raised: join it then.
  std::thread refresher;
};

/// Makes the Manager over the vault in cfg's folder with the configured API
/// address and device token for refreshes, starts the refresh timer under
/// stop with refresher (which the Manager is handed too) and makes the
/// tool. gitAuth may be null (the tool then has no GitHub
/// sign-in). Nothing when `enabled` (the integrations feature) is false.
Integrations startIntegrations(const core::Config& cfg, bool enabled, std::shared_ptr<git::AuthStore> gitAuth,
                               std::shared_ptr<integrations::Refresher> refresher, const base::Stop& stop,
                               const base::Logger& log);

/// The Manager as the control channels' integrations service.
std::shared_ptr<ctl::IntegrationsService> integrationsService(std::shared_ptr<integrations::Manager> m);

/// The git service's sign-in as the tool's GitHub sign-in.
std::shared_ptr<integrationtool::GitHubAuth> gitHubAuth(std::shared_ptr<git::AuthStore> auth);

}  // namespace quenlor::cmd
