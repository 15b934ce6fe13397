// Loading an app's App Store listing state.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

base::Status AsRecord::load(v1::PublishAppStoreResult&) { return base::Fail(notYet()); }
base::Status AsRecord::loadVersions() { return base::Fail(notYet()); }
base::Status AsRecord::loadVersionLocalizations() { return base::Fail(notYet()); }
base::Status AsRecord::loadReviewInfo(v1::AppStoreReviewInfo&) { return base::Fail(notYet()); }
base::Status AsRecord::loadAppInfo(v1::PublishAppStoreResult&) { return base::Fail(notYet()); }
std::pair<std::string, std::string> AsRecord::listingInto(v1::AppStoreListing&, const std::string&) const { return {}; }
void AsRecord::collectLocales() {}
std::vector<v1::AppStoreScreenshotSet> AsRecord::loadScreenshots(const std::string&) const { return {}; }
v1::AppStorePreOrder AsRecord::loadPrice(v1::AppStorePrice&) { return {}; }
void AsRecord::loadSubmission() {}
base::Status AsRecord::loadBuilds(v1::PublishAppStoreResult&) { return base::Fail(notYet()); }
std::string suggestVersion(const std::vector<v1::TestFlightBuild>&, const std::string&) { return {}; }

}  // namespace quenlor::publish
