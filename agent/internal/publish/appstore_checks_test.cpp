#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "agent/internal/publish/as_fixture.h"

namespace quenlor::publish {
namespace {

using astest::AsTest;

// What checks reads: the record, the loaded result, the primary listing and
// its screenshot sets.
struct Inputs {
  v1::PublishAppStoreResult r;
  v1::AppStoreListing listing;
  std::vector<v1::AppStoreScreenshotSet> shots;
};

// A version that lacks nothing: every required row is ok.
Inputs complete(AsRecord& rec) {
  v1::AppStoreVersionInfo v;
  v.set_id("ver-1");
  v.set_version_string("2.1");
  v.set_build_id("build-1");
  v.set_build_number("42");
  v.set_build_encryption("no");
  v.set_release_type("AFTER_APPROVAL");
  v.set_editable(true);
  rec.version = v;
  rec.everReleased = true;

  Inputs in;
  v1::AppStoreListing& l = in.listing;
  l.set_name("Notes");
  l.set_description("Write things down.");
  l.set_keywords("notes,text");
  l.set_support_url("https://example.com/help");
  l.set_privacy_policy_url("https://example.com/privacy");
  l.set_copyright("2026 Quenlor");
  l.set_whats_new("Faster.");
  v1::AppStoreScreenshotSet set;
  set.set_display_type("APP_IPHONE_67");
  set.set_count(3);
  in.shots.push_back(set);

  v1::PublishAppStoreResult& r = in.r;
  r.mutable_categories()->set_primary("PRODUCTIVITY");
  auto& answers = *r.mutable_age_rating()->mutable_answers();
  for (const char* q : {"alcoholTobaccoOrDrugUseOrReferences", "contests", "gamblingSimulated",
                        "gunsOrOtherWeapons", "horrorOrFearThemes", "matureOrSuggestiveThemes",
                        "medicalOrTreatmentInformation", "profanityOrCrudeHumor", "sexualContentGraphicAndNudity",
                        "sexualContentOrNudity", "violenceCartoonOrFantasy", "violenceRealistic",
                        "violenceRealisticProlongedGraphicOrSadistic"})
    answers[q] = "NONE";
  for (const char* q : {"advertising", "ageAssurance", "gambling", "healthOrWellnessTopics", "lootBox",
                        "messagingAndChat", "parentalControls", "socialMedia", "unrestrictedWebAccess",
                        "userGeneratedContent"})
    answers[q] = "false";
  r.mutable_age_rating()->set_content_rights("DOES_NOT_USE_THIRD_PARTY_CONTENT");
  r.mutable_age_rating()->set_rating("4+");
  auto* ri = r.mutable_review_info();
  ri->set_contact_first_name("Ada");
  ri->set_contact_last_name("Lovelace");
  ri->set_contact_phone("+44 20 7946 0000");
  ri->set_contact_email("ada@example.com");
  auto* p = r.mutable_price();
  p->set_set(true);
  p->set_free(true);
  p->set_available(true);
  p->set_countries(175);
  return in;
}

const v1::AppStoreCheck* find(const std::vector<v1::AppStoreCheck>& rows, const std::string& section) {
  for (const auto& c : rows)
    if (c.section() == section) return &c;
  return nullptr;
}

class AsChecksTest : public AsTest {};

TEST_F(AsChecksTest, WithoutAVersionOneRowAsksForANewVersion) {
  AsRecord rec = this->rec();
  v1::PublishAppStoreResult r;
  auto rows = rec.checks(r, {}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].section(), "version");
  EXPECT_FALSE(rows[0].ok());
  EXPECT_TRUE(rows[0].required());
  EXPECT_EQ(rows[0].text(), "Start a new version");
}

TEST_F(AsChecksTest, ACompleteVersionHasTenRowsInOrderAndOnlyOptionalOnesOpen) {
  AsRecord rec = this->rec();
  Inputs in = complete(rec);
  auto rows = rec.checks(in.r, in.listing, in.shots);
  struct Want {
    const char* section;
    bool ok;
    bool required;
    const char* text;
  };
  const Want want[] = {
      {"version", true, true, "Version 2.1, build 42"},
      {"listing", true, true, "Listing filled in"},
      {"screenshots", true, true, "3 iPhone screenshots"},
      {"rating", true, true, "Rated 4+"},
      {"review", true, true, "Contact for App Review set"},
      {"price", true, true, "Free"},
      {"privacy", false, false, "Check App Privacy in App Store Connect"},
      {"accessibility", false, false, "Optional: say which accessibility features it supports"},
      {"license", true, false, "Apple’s standard license"},
      {"release", true, false, "Released as soon as it’s approved"},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(want[i].section);
    EXPECT_EQ(rows[i].section(), want[i].section);
    EXPECT_EQ(rows[i].ok(), want[i].ok);
    EXPECT_EQ(rows[i].required(), want[i].required);
    EXPECT_EQ(rows[i].text(), want[i].text);
  }
}

TEST_F(AsChecksTest, EachRowSaysWhatIsMissingOrDone) {
  struct Case {
    const char* name;
    std::function<void(AsRecord&, Inputs&)> change;
    const char* section;
    bool ok;
    const char* text;
  };
  auto set = [](const char* type, int count) {
    v1::AppStoreScreenshotSet s;
    s.set_display_type(type);
    s.set_count(count);
    return s;
  };
  auto previews = [](Inputs& in, std::vector<int> counts) {
    for (int n : counts) {
      auto* ps = in.r.add_previews();
      for (int i = 0; i < n; i++) ps->add_previews()->set_id("p" + std::to_string(i));
    }
  };
  const Case cases[] = {
      {"no build", [](AsRecord& a, Inputs&) { a.version->clear_build_id(); }, "version", false, "Pick a build"},
      {"encryption unanswered", [](AsRecord& a, Inputs&) { a.version->clear_build_encryption(); }, "version", false,
       "Answer the encryption question for build 42"},
      {"blank name, keywords and copyright",
       [](AsRecord&, Inputs& in) {
         in.listing.set_name("  ");
         in.listing.set_keywords("");
         in.listing.set_copyright("\t");
       },
       "listing", false, "Add a name, keywords and copyright"},
      {"only the privacy policy", [](AsRecord&, Inputs& in) { in.listing.clear_privacy_policy_url(); }, "listing",
       false, "Add a privacy policy URL"},
      {"what's new missing after a release", [](AsRecord&, Inputs& in) { in.listing.set_whats_new(" "); },
       "listing", false, "Add what’s new text"},
      {"what's new not asked for before a first release",
       [](AsRecord& a, Inputs& in) {
         a.everReleased = false;
         in.listing.clear_whats_new();
       },
       "listing", true, "Listing filled in"},
      {"everything missing", [](AsRecord&, Inputs& in) { in.listing.Clear(); }, "listing", false,
       "Add a name, a description, keywords, a support URL, a privacy policy URL, copyright and what’s new text"},
      {"no iPhone screenshots",
       [&](AsRecord&, Inputs& in) { in.shots = {set("APP_IPHONE_67", 0), set("APP_IPAD_PRO_129", 4)}; },
       "screenshots", false, "Add iPhone screenshots"},
      {"largest iPhone set counts, sets not added up",
       [&](AsRecord&, Inputs& in) {
         in.shots = {set("APP_IPHONE_67", 2), set("APP_IPHONE_65", 5), set("APP_IPHONE_55", 3)};
       },
       "screenshots", true, "5 iPhone screenshots"},
      {"one shot, one video",
       [&](AsRecord&, Inputs& in) {
         in.shots = {set("APP_IPHONE_67", 1)};
         previews(in, {1});
       },
       "screenshots", true, "1 iPhone screenshot and 1 video"},
      {"videos of all preview sets add up",
       [&](AsRecord&, Inputs& in) { previews(in, {1, 1}); }, "screenshots", true,
       "3 iPhone screenshots and 2 videos"},
      {"iPad build without 12.9-inch shots",
       [&](AsRecord&, Inputs& in) {
         in.r.set_supports_ipad(true);
         in.shots.push_back(set("APP_IPAD_PRO_3GEN_11", 3));
         in.shots.push_back(set("APP_IPAD_PRO_129", 0));
       },
       "screenshots", true, "3 iPhone screenshots · iPad ones only if the app runs on iPad"},
      {"iPad build with APP_IPAD_PRO_129 shots",
       [&](AsRecord&, Inputs& in) {
         in.r.set_supports_ipad(true);
         in.shots.push_back(set("APP_IPAD_PRO_129", 2));
       },
       "screenshots", true, "3 iPhone screenshots"},
      {"iPad build with APP_IPAD_PRO_3GEN_129 shots",
       [&](AsRecord&, Inputs& in) {
         in.r.set_supports_ipad(true);
         in.shots.push_back(set("APP_IPAD_PRO_3GEN_129", 1));
       },
       "screenshots", true, "3 iPhone screenshots"},
      {"no category", [](AsRecord&, Inputs& in) { in.r.mutable_categories()->clear_primary(); }, "rating", false,
       "Pick a category"},
      {"a yes-or-no question unanswered",
       [](AsRecord&, Inputs& in) { in.r.mutable_age_rating()->mutable_answers()->erase("socialMedia"); }, "rating",
       false, "Answer the age rating questions"},
      {"a level question answered empty",
       [](AsRecord&, Inputs& in) { (*in.r.mutable_age_rating()->mutable_answers())["contests"] = ""; }, "rating",
       false, "Answer the age rating questions"},
      {"no content rights answer", [](AsRecord&, Inputs& in) { in.r.mutable_age_rating()->clear_content_rights(); },
       "rating", false, "Say whether it shows other people’s content"},
      {"no rating yet", [](AsRecord&, Inputs& in) { in.r.mutable_age_rating()->clear_rating(); }, "rating", true,
       "Category and age rating set"},
      {"no contact e-mail", [](AsRecord&, Inputs& in) { in.r.mutable_review_info()->clear_contact_email(); },
       "review", false, "Add a contact for App Review"},
      {"sign-in with a demo user but no stored password",
       [](AsRecord&, Inputs& in) {
         in.r.mutable_review_info()->set_sign_in_required(true);
         in.r.mutable_review_info()->set_demo_user("review@example.com");
       },
       "review", false, "Add the demo account App Review signs in with"},
      {"sign-in with a demo account",
       [](AsRecord&, Inputs& in) {
         in.r.mutable_review_info()->set_sign_in_required(true);
         in.r.mutable_review_info()->set_demo_user("review@example.com");
         in.r.mutable_review_info()->set_has_demo_password(true);
       },
       "review", true, "Contact for App Review set"},
      {"no price", [](AsRecord&, Inputs& in) { in.r.mutable_price()->set_set(false); }, "price", false,
       "Pick a price"},
      {"a price but no country", [](AsRecord&, Inputs& in) { in.r.mutable_price()->set_countries(0); }, "price",
       false, "Pick where it’s sold"},
      {"no availability", [](AsRecord&, Inputs& in) { in.r.mutable_price()->set_available(false); }, "price", false,
       "Pick where it’s sold"},
      {"a paid price",
       [](AsRecord&, Inputs& in) {
         in.r.mutable_price()->set_free(false);
         in.r.mutable_price()->set_price("2.99");
         in.r.mutable_price()->set_currency("USD");
       },
       "price", true, "2.99 USD"},
      {"published accessibility",
       [](AsRecord&, Inputs& in) {
         in.r.add_accessibility()->set_state("DRAFT");
         in.r.add_accessibility()->set_state("PUBLISHED");
       },
       "accessibility", true, "Shown on the store page"},
      {"draft accessibility only", [](AsRecord&, Inputs& in) { in.r.add_accessibility()->set_state("DRAFT"); },
       "accessibility", false, "Optional: say which accessibility features it supports"},
      {"own licence", [](AsRecord&, Inputs& in) { in.r.mutable_license()->set_custom(true); }, "license", true,
       "Your own license agreement"},
      {"licence record without custom", [](AsRecord&, Inputs& in) { in.r.mutable_license()->set_text("x"); },
       "license", true, "Apple’s standard license"},
      {"manual and phased",
       [](AsRecord& a, Inputs&) {
         a.version->set_release_type("MANUAL");
         a.version->set_phased(true);
       },
       "release", true, "You release it after approval, over 7 days"},
      {"scheduled", [](AsRecord& a, Inputs&) { a.version->set_release_type("SCHEDULED"); }, "release", true,
       "Released on a date after approval"},
      {"unknown release type", [](AsRecord& a, Inputs&) { a.version->set_release_type("SOMETIME"); }, "release",
       true, "Released as soon as it’s approved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsRecord rec = this->rec();
    Inputs in = complete(rec);
    c.change(rec, in);
    auto rows = rec.checks(in.r, in.listing, in.shots);
    ASSERT_EQ(rows.size(), 10u);
    const v1::AppStoreCheck* row = find(rows, c.section);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->ok(), c.ok);
    EXPECT_EQ(row->text(), c.text);
    // Whatever changed, the optional rows never block.
    for (const char* optional : {"privacy", "accessibility", "license", "release"}) {
      const v1::AppStoreCheck* o = find(rows, optional);
      ASSERT_NE(o, nullptr);
      EXPECT_FALSE(o->required()) << optional;
    }
  }
}

class AsIPadTest : public AsTest {
 protected:
  std::string build(std::vector<std::vector<std::string>> bundles) {
    std::string id = store.AddBuild({.id = "", .appId = kApp, .version = "42"});
    for (auto& models : bundles) store.AddBuildBundle({.id = "", .buildId = id, .deviceModels = std::move(models)});
    return id;
  }
  size_t buildReads(const std::string& id) { return sent("GET", "/v1/builds/" + base::PercentEncode(id)).size(); }
};

TEST_F(AsIPadTest, DeviceModelsDecideAndKnownAnswersAreCached) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> bundles;
    bool ipad;
    bool cached;
  };
  const Case cases[] = {
      {"iPhone models only", {{"iPhone15,2", "iPhone16,1"}}, false, true},
      {"an iPad model in the second bundle", {{"iPhone15,2"}, {"Universal", "iPad13,8"}}, true, true},
      {"upper-case IPAD", {{"IPAD PRO"}}, true, true},
      {"no bundles", {}, false, false},
      {"bundles without rows", {{}, {}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = build(c.bundles);
    AsRecord rec = this->rec();
    EXPECT_EQ(rec.buildRunsOnIPad(id), c.ipad);
    EXPECT_EQ(buildReads(id), 1u);
    // A second load, with a fresh record, asks App Store Connect only when
    // the first answer did not rest on a file-size row.
    AsRecord again = this->rec();
    EXPECT_EQ(again.buildRunsOnIPad(id), c.ipad);
    EXPECT_EQ(buildReads(id), c.cached ? 1u : 2u);
  }
}

TEST_F(AsIPadTest, FailuresAnswerFalseAndAreAskedAgain) {
  AsRecord rec = this->rec();
  EXPECT_FALSE(rec.buildRunsOnIPad(""));
  EXPECT_TRUE(store.Server().Requests().empty());

  // A build App Store Connect does not know (its id holds a "/", so it
  // reaches the stand-in only escaped).
  EXPECT_FALSE(rec.buildRunsOnIPad("no/such"));
  EXPECT_FALSE(rec.buildRunsOnIPad("no/such"));
  EXPECT_EQ(buildReads("no/such"), 2u);

  // A bundle whose rows fail is skipped; the other bundle still answers.
  // A "no" read past a failed bundle is not sure, so it is not kept.
  std::string id = build({{"iPad14,1"}, {"iPhone15,2"}});
  std::string first;
  {
    AsRecord probe = this->rec();
    nlohmann::json out;
    Reply pr = probe.req("GET", "/v1/builds/" + id + "?include=buildBundles", nullptr, &out);
    ASSERT_TRUE(pr.ok()) << pr.error().message();
    first = out["data"]["relationships"]["buildBundles"]["data"][0]["id"];
  }
  store.Server().Script("GET", "/api/v1/buildBundles/" + first + "/buildBundleFileSizes",
                        {testsupport::StandIn::Reply::JSON(500, "{}")});
  EXPECT_FALSE(rec.buildRunsOnIPad(id));
  EXPECT_TRUE(rec.buildRunsOnIPad(id));
  size_t before = store.Server().Requests().size();
  EXPECT_TRUE(rec.buildRunsOnIPad(id));
  EXPECT_EQ(store.Server().Requests().size(), before);

  // A "yes" is sure even when another bundle failed.
  std::string both = build({{"iPhone15,2"}, {"iPad14,1"}});
  {
    AsRecord probe = this->rec();
    nlohmann::json out;
    ASSERT_TRUE(probe.req("GET", "/v1/builds/" + both + "?include=buildBundles", nullptr, &out).ok());
    first = out["data"]["relationships"]["buildBundles"]["data"][0]["id"];
  }
  store.Server().Script("GET", "/api/v1/buildBundles/" + first + "/buildBundleFileSizes",
                        {testsupport::StandIn::Reply::JSON(503, "{}")});
  EXPECT_TRUE(rec.buildRunsOnIPad(both));
  before = store.Server().Requests().size();
  EXPECT_TRUE(rec.buildRunsOnIPad(both));
  EXPECT_EQ(store.Server().Requests().size(), before);

  // A refused build read is not cached either.
  std::string other = build({{"iPad14,1"}});
  store.Server().Script("GET", "/api/v1/builds/" + other, {testsupport::StandIn::Reply::JSON(403, "{}")});
  EXPECT_FALSE(rec.buildRunsOnIPad(other));
  EXPECT_TRUE(rec.buildRunsOnIPad(other));
}

TEST_F(AsIPadTest, ConcurrentLoadsShareTheCache) {
  std::string id = build({{"iPad13,8"}});
  std::vector<std::thread> loads;
  std::atomic<int> yes{0};
  for (int i = 0; i < 8; i++)
    loads.emplace_back([&] {
      AsRecord a = rec();
      if (a.buildRunsOnIPad(id)) yes++;
    });
  for (auto& t : loads) t.join();
  EXPECT_EQ(yes.load(), 8);
  // However many asked at once, the answer is kept: later loads ask nobody.
  size_t before = buildReads(id);
  EXPECT_GE(before, 1u);
  EXPECT_TRUE(rec().buildRunsOnIPad(id));
  EXPECT_EQ(buildReads(id), before);
}

}  // namespace
}  // namespace quenlor::publish
