// The Apple web side of StoreStandIn: the Apple ID sign-in service under
// "/idmsa", App Store Connect's web front under "/asc" and the developer
// portal under "/portal".
#include "testsupport/store_standin.h"
#include "testsupport/store_standin_internal.h"

namespace quenlor::testsupport {

struct AppleSide {
  explicit AppleSide(StoreStandIn::Impl* impl) : store(impl) {}
  StoreStandIn::Impl* store;
  std::mutex mu;
  StoreStandIn::AppleWebOptions options;
};

std::shared_ptr<AppleSide> StoreStandIn::Impl::MakeApple(Impl* impl) { return std::make_shared<AppleSide>(impl); }

void StoreStandIn::AddAppleID(std::string, std::string, AppleIDOptions) {}
std::vector<StoreStandIn::AppleTeam> StoreStandIn::AppleTeams(const std::string&) const { return {}; }
void StoreStandIn::SetAppleWeb(AppleWebOptions options) {
  std::lock_guard lock(impl_->apple->mu);
  impl_->apple->options = std::move(options);
}
StoreStandIn::AppleWebOptions StoreStandIn::AppleWeb() const {
  std::lock_guard lock(impl_->apple->mu);
  return impl_->apple->options;
}
std::string StoreStandIn::IdmsaBase() const { return impl_->url + "/idmsa"; }
std::string StoreStandIn::AscWebBase() const { return impl_->url + "/asc"; }
std::string StoreStandIn::PortalBase() const { return impl_->url + "/portal"; }
std::vector<StoreStandIn::AppleAPIKey> StoreStandIn::AppleAPIKeys() const { return {}; }
std::vector<StoreStandIn::AppleCreatedApp> StoreStandIn::AppleCreatedApps() const { return {}; }
std::vector<StoreStandIn::SrpOutcome> StoreStandIn::SrpOutcomes() const { return {}; }

}  // namespace quenlor::testsupport
