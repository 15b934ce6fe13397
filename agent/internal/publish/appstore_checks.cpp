// The submission checklist and the iPad test of a build.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

std::vector<v1::AppStoreCheck> AsRecord::checks(const v1::PublishAppStoreResult&, const v1::AppStoreListing&,
                                                const std::vector<v1::AppStoreScreenshotSet>&) const {
  (void)notYet;
  return {};
}
bool AsRecord::buildRunsOnIPad(const std::string&) const { return false; }

}  // namespace quenlor::publish
