#include "agent/cmd/quenlor/hosting_jobs.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl_hosting.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/hostingops/hostingops.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/offlineexport/offlineexport.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {
namespace {

// The environment of one build: the agent's, the toolchain's entries after it.
std::vector<std::string> buildEnv() { return exec::MergeEnv(exec::Environ(), exec::ToolchainEnv()); }

// The stall limit "QUENLOR_DEPLOY_STALL" sets; zero (the deploys' own) otherwise.
std::chrono::nanoseconds deployStall() {
  const std::string setting = base::Getenv("QUENLOR_DEPLOY_STALL");
  if (setting.empty()) return {};
  auto d = base::ParseDuration(setting);
  return d && *d > std::chrono::nanoseconds::zero() ? *d : std::chrono::nanoseconds{};
}

}  // namespace

std::shared_ptr<offlineexport::Manager> makeOfflineJobs(const base::Stop& stop) {
  auto jobs = std::make_shared<offlineexport::Manager>();
  jobs->Env = buildEnv;
  jobs->Stop = stop;
  return jobs;
}

std::shared_ptr<ctl::HostingDeploys> makeHostingDeploys(std::shared_ptr<hosting::Deployer> deployer,
                                                        const base::Stop& stop) {
  return std::make_shared<ctl::HostingDeploys>(std::move(deployer), stop, buildEnv, deployStall());
}

std::shared_ptr<hostingops::Runner> makeHostingRunner(const core::Config& cfg,
                                                      std::shared_ptr<hosting::Deployer> deployer) {
  auto runner = std::make_shared<hostingops::Runner>();
  runner->APIURL = cfg.APIURL;
  runner->DeviceToken = cfg.DeviceToken;
  runner->BuildEnv = buildEnv;
  runner->Secret = [dir = cfg.Dir()](const std::string& name) { return integrations::ReadSecret(dir, name); };
  runner->Deploys = std::move(deployer);
  return runner;
}

}  // namespace quenlor::cmd
