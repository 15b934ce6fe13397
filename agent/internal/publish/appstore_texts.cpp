// Listing languages, listing texts and App Review information.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

base::Result<std::string> AsRecord::addLocale(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::ensureVersionLocalization() { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setListing(const v1::AppStoreListing&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::setReviewInfo(const v1::AppStoreReviewInfo&) { return base::Fail(notYet()); }

}  // namespace quenlor::publish
