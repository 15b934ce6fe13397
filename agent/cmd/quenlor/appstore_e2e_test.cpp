// The App Store listing through the running agent's control channel, against
// the stores' stand-in.
#include <map>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/appstore_e2e_fixture.h"

namespace quenlor::cmd {
namespace {

class AppStoreListingE2E : public AppStoreE2E {
protected:
  /// A version being prepared with an English listing, an app info and a live
  /// version.
  void SeedListing() {
    std::string pre = stores_.AddPreReleaseVersion({.version = "1.1"});
    buildID_ = stores_.AddBuild({.appId = appID_,
                                 .version = "7",
                                 .uploadedDate = "2026-02-01T00:00:00Z",
                                 .preReleaseVersionId = pre});
    stores_.AddVersion({.appId = appID_,
                        .versionString = "1.0",
                        .appStoreState = "READY_FOR_SALE",
                        .createdDate = "2026-01-01T00:00:00Z"});
    versionID_ = stores_.AddVersion({.appId = appID_,
                                     .versionString = "1.1",
                                     .createdDate = "2026-02-02T00:00:00Z",
                                     .copyright = "2026 Quill Labs"});
    stores_.AddLocalization(
        {.versionId = versionID_,
         .locale = "en-US",
         .attributes = {{"description", "Write with a quill."}}});
    infoID_ = stores_.AddAppInfo({.appId = appID_,
                                  .appStoreAgeRating = "FOUR_PLUS",
                                  .primaryCategory = "PRODUCTIVITY"});
    stores_.AddAppInfoLocalization(
        {.appInfoId = infoID_,
         .locale = "en-US",
         .attributes = {{"name", "Quill"}, {"subtitle", "Notes in ink"}}});
    stores_.AddAppInfoLocalization({.appInfoId = infoID_,
                                    .locale = "ja",
                                    .attributes = {{"name", "羽ペン"}}});
  }

  std::string buildID_, versionID_, infoID_;
};

// A bundle id answers the whole listing state as the stand-in holds it.
TEST_F(AppStoreListingE2E, ABundleIDAnswersTheWholeListing) {
  SeedListing();
  ASSERT_NO_FATAL_FAILURE(Start());

  auto r = AppStore();
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(r.app_exists());
  EXPECT_EQ(r.app_id(), appID_);
  ASSERT_TRUE(r.has_version());
  EXPECT_EQ(r.version().id(), versionID_);
  EXPECT_EQ(r.version().version_string(), "1.1");
  EXPECT_TRUE(r.version().editable());
  ASSERT_TRUE(r.has_live());
  EXPECT_EQ(r.live().version_string(), "1.0");
  EXPECT_EQ(r.listing().name(), "Quill");
  EXPECT_EQ(r.listing().subtitle(), "Notes in ink");
  EXPECT_EQ(r.listing().description(), "Write with a quill.");
  EXPECT_EQ(r.listing().copyright(), "2026 Quill Labs");
  EXPECT_EQ(r.categories().primary(), "PRODUCTIVITY");
  EXPECT_EQ(r.age_rating().rating(), "4+");
  EXPECT_EQ(std::vector<std::string>(r.locales().begin(), r.locales().end()),
            (std::vector<std::string>{"en-US", "ja"}));
  ASSERT_EQ(r.builds_size(), 1);
  EXPECT_EQ(r.builds(0).id(), buildID_);
  EXPECT_EQ(r.suggested_version(), "1.1");

  // Another locale of the same app, and a bundle id App Store Connect does not
  // know.
  v1::PublishAppStore ja;
  ja.set_locale(" ja ");
  auto j = AppStore(ja);
  EXPECT_EQ(j.locale(), "ja");
  EXPECT_EQ(j.listing().name(), "羽ペン");
  EXPECT_EQ(j.listing().description(), "");
  v1::PublishAppStore other;
  other.set_bundle_id("com.example.nobody");
  auto none = AppStore(other);
  EXPECT_FALSE(none.app_exists());
  EXPECT_EQ(none.error(), "");
}

} // namespace
} // namespace quenlor::cmd
