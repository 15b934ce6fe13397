// The App Store listing through the running agent's control channel, against
// the stores' stand-in.
#include <functional>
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
    buildID_ = stores_.AddBuild(
        {.appId = appID_, .version = "7", .uploadedDate = "2026-02-01T00:00:00Z", .preReleaseVersionId = pre});
    stores_.AddVersion({.appId = appID_,
                        .versionString = "1.0",
                        .appStoreState = "READY_FOR_SALE",
                        .createdDate = "2026-01-01T00:00:00Z"});
    versionID_ = stores_.AddVersion({.appId = appID_,
                                     .versionString = "1.1",
                                     .createdDate = "2026-02-02T00:00:00Z",
                                     .copyright = "2026 Quill Labs"});
    stores_.AddLocalization(
        {.versionId = versionID_, .locale = "en-US", .attributes = {{"description", "Write with a quill."}}});
    infoID_ =
        stores_.AddAppInfo({.appId = appID_, .appStoreAgeRating = "FOUR_PLUS", .primaryCategory = "PRODUCTIVITY"});
    stores_.AddAppInfoLocalization(
        {.appInfoId = infoID_, .locale = "en-US", .attributes = {{"name", "Quill"}, {"subtitle", "Notes in ink"}}});
    stores_.AddAppInfoLocalization({.appInfoId = infoID_, .locale = "ja", .attributes = {{"name", "羽ペン"}}});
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

// Operations of several areas, each between a load and the reload that answers it.
TEST_F(AppStoreListingE2E, OperationsChangeTheListingAndTheReloadShowsIt) {
  std::string live = stores_.AddVersion({.appId = appID_,
                                         .versionString = "1.0",
                                         .appStoreState = "READY_FOR_SALE",
                                         .createdDate = "2026-01-01T00:00:00Z"});
  std::string decl = stores_.AddAgeRatingDeclaration({.levels = {{"contests", "NONE"}}});
  infoID_ = stores_.AddAppInfo({.appId = appID_, .ageRatingDeclarationId = decl});
  stores_.AddTerritories({"USA", "GBR"});
  stores_.AddPricePoint({.id = "p-199", .appId = appID_, .customerPrice = "1.99"});
  ASSERT_NO_FATAL_FAILURE(Start());

  // Only a released version: a new one first.
  auto before = AppStore();
  EXPECT_FALSE(before.has_version());
  EXPECT_EQ(before.suggested_version(), "1.1");
  ASSERT_EQ(before.checks_size(), 1);
  EXPECT_EQ(before.checks(0).text(), "Start a new version");
  v1::PublishAppStore create;
  create.set_create_version("1.1");
  auto made = AppStore(create);
  EXPECT_EQ(made.error(), "");
  EXPECT_NE(made.detail(), "");
  ASSERT_TRUE(made.has_version());
  EXPECT_EQ(made.version().version_string(), "1.1");
  EXPECT_TRUE(made.version().editable());
  EXPECT_EQ(made.live().id(), live);

  struct Step {
    const char* name;
    std::function<void(v1::PublishAppStore&)> op;
    std::function<void(const v1::PublishAppStoreResult&)> check;
  };
  const std::vector<Step> steps = {
      {"listing",
       [](auto& q) {
         q.mutable_set_listing()->set_description("Write with a quill.");
         q.mutable_set_listing()->set_keywords("notes,ink");
       },
       [](const auto& r) {
         EXPECT_EQ(r.listing().description(), "Write with a quill.");
         EXPECT_EQ(r.listing().keywords(), "notes,ink");
       }},
      {"age rating",
       [](auto& q) {
         (*q.mutable_set_age_rating()->mutable_answers())["gambling"] = "false";
         q.mutable_set_age_rating()->set_content_rights("DOES_NOT_USE_THIRD_PARTY_CONTENT");
       },
       [](const auto& r) {
         EXPECT_EQ(r.age_rating().answers().at("gambling"), "false");
         EXPECT_EQ(r.age_rating().content_rights(), "DOES_NOT_USE_THIRD_PARTY_CONTENT");
       }},
      {"price", [](auto& q) { q.mutable_set_price()->set_price_point_id("p-199"); },
       [](const auto& r) {
         EXPECT_TRUE(r.price().set());
         EXPECT_EQ(r.price().price(), "1.99");
         EXPECT_FALSE(r.price().free());
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    v1::PublishAppStore q;
    s.op(q);
    auto r = AppStore(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_NE(r.detail(), "");
    EXPECT_EQ(r.version().version_string(), "1.1");
    s.check(r);
  }
  // A fresh answer without an operation shows the same state.
  auto after = AppStore();
  EXPECT_EQ(after.listing().keywords(), "notes,ink");
  EXPECT_EQ(after.price().price(), "1.99");
  EXPECT_EQ(after.detail(), "");
}

// The checklist's rows, then a submission sent and taken back.
TEST_F(AppStoreListingE2E, TheChecklistAndASubmissionSentAndCancelled) {
  SeedListing();
  ASSERT_NO_FATAL_FAILURE(Start());

  auto r = AppStore();
  std::map<std::string, v1::AppStoreCheck> rows;
  for (const auto& c : r.checks()) rows.emplace(c.section(), c);
  for (const char* section : {"version", "listing", "screenshots", "rating", "review", "price"}) {
    SCOPED_TRACE(section);
    ASSERT_EQ(rows.count(section), 1u);
    EXPECT_TRUE(rows[section].required());
  }
  EXPECT_EQ(rows["version"].text(), "Pick a build");
  EXPECT_FALSE(rows["version"].ok());
  EXPECT_EQ(rows["screenshots"].text(), "Add iPhone screenshots");
  EXPECT_FALSE(r.can_submit());

  v1::PublishAppStore attach;
  attach.set_set_build_id(buildID_);
  auto a = AppStore(attach);
  EXPECT_EQ(a.error(), "");
  EXPECT_EQ(a.version().build_id(), buildID_);
  EXPECT_EQ(a.version().build_version(), "1.1");
  for (const auto& c : a.checks()) {
    if (c.section() == "version") {
      EXPECT_TRUE(c.ok()) << c.text();
    }
  }

  // Sent: a submission made for it, then taken back.
  v1::PublishAppStore submit;
  submit.set_submit(true);
  auto sent = AppStore(submit);
  EXPECT_EQ(sent.error(), "");
  EXPECT_EQ(sent.submission_state(), "WAITING_FOR_REVIEW");
  EXPECT_FALSE(sent.version().editable());
  EXPECT_FALSE(sent.can_submit());
  ASSERT_EQ(stores_.ReviewSubmissions().size(), 1u);
  EXPECT_TRUE(stores_.ReviewSubmissions()[0].submitted);
  v1::PublishAppStore cancel;
  cancel.set_cancel_submission(true);
  auto back = AppStore(cancel);
  EXPECT_EQ(back.error(), "");
  EXPECT_EQ(back.submission_state(), "");
  EXPECT_TRUE(back.version().editable());
  EXPECT_TRUE(stores_.ReviewSubmissions()[0].canceled);
}

// A submission left open by an earlier attempt is reused, not made again.
TEST_F(AppStoreListingE2E, AnOpenSubmissionIsReused) {
  SeedListing();
  stores_.EditVersion(versionID_, [&](Store::AscVersion& v) { v.buildId = buildID_; });
  std::string open = stores_.AddReviewSubmission({.appId = appID_});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto r = AppStore();
  EXPECT_EQ(r.submission_state(), "READY_FOR_REVIEW");
  v1::PublishAppStore submit;
  submit.set_submit(false);
  auto sent = AppStore(submit);
  EXPECT_EQ(sent.error(), "");
  EXPECT_EQ(sent.submission_state(), "WAITING_FOR_REVIEW");
  auto subs = stores_.ReviewSubmissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].id, open);
  EXPECT_TRUE(subs[0].submitted);
  EXPECT_EQ(stores_.Server().RequestsTo("POST", "/api/v1/reviewSubmissions").size(), 0u);
}

}  // namespace
}  // namespace quenlor::cmd
