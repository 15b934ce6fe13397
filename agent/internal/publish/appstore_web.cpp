// App Privacy and App Review messages over the Apple ID's web session.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

std::optional<WebLease> webClient(State&) { return std::nullopt; }
base::Result<std::string> withWeb(State&, const WebFn&) { return base::Fail(notYet()); }
base::Result<v1::AppStorePrivacy> loadPrivacy(std::chrono::steady_clock::time_point, appleid::Client&,
                                              const std::string&, std::string*) {
  return base::Fail(notYet());
}
base::Result<std::string> setPrivacy(std::chrono::steady_clock::time_point, appleid::Client&, const std::string&,
                                     const v1::AppStorePrivacy&) {
  return base::Fail(notYet());
}
base::Result<std::vector<v1::AppStoreReviewMessage>> loadReviewMessages(std::chrono::steady_clock::time_point,
                                                                        appleid::Client&, const std::string&) {
  return base::Fail(notYet());
}

}  // namespace quenlor::publish
