// Loading the listing state against the stores' stand-in.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/publish/as_fixture.h"
#include "pkg/base/strings.h"

namespace quenlor::publish::astest {
namespace {

using testsupport::StandIn;

class AsLoad : public AsTest {
 protected:
  /// A version of the seeded app.
  std::string version(const std::string &vs, const std::string &state, const std::string &created,
                      const std::string &build = "") {
    Store::AscVersion v;
    v.appId = kApp;
    v.versionString = vs;
    v.appStoreState = state;
    v.createdDate = created;
    v.buildId = build;
    return store.AddVersion(v);
  }
  std::string build(const std::string &number, const std::string &vs, const std::string &uploaded,
                    const std::string &state = "VALID", bool expired = false) {
    Store::AscPreReleaseVersion pre;
    pre.version = vs;
    std::string pre_id = store.AddPreReleaseVersion(pre);
    Store::AscBuild b;
    b.appId = kApp;
    b.version = number;
    b.processingState = state;
    b.expired = expired;
    b.uploadedDate = uploaded;
    b.preReleaseVersionId = pre_id;
    return store.AddBuild(b);
  }
  /// The paths the stand-in got under /api, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto &r : store.Server().Requests())
      if (base::HasPrefix(r.path, "/api/")) out.push_back(r.path.substr(4));
    return out;
  }
};

// A full listing: the version being prepared beside a live one, texts of
// two languages, App Review details, app info with categories and the age
// rating, the open submission and the attachable builds.
TEST_F(AsLoad, FillsTheWholeListingState) {
  std::string b_new = build("42", "2.1", "2026-03-02T00:00:00Z");
  build("41", "2.0", "2026-03-01T00:00:00Z", "PROCESSING");
  build("40", "2.0", "2026-02-01T00:00:00Z", "VALID", true);
  std::string b_live = build("30", "2.0", "2026-01-01T00:00:00Z");
  store.EditBuild(b_new, [](Store::AscBuild &b) { b.usesNonExemptEncryption = true; });

  std::string live = version("2.0", "READY_FOR_SALE", "2026-01-02T00:00:00Z", b_live);
  std::string prep = version("2.1", "PREPARE_FOR_SUBMISSION", "2026-03-03T00:00:00Z", b_new);
  store.EditVersion(prep, [](Store::AscVersion &v) {
    v.releaseType = "SCHEDULED";
    v.earliestReleaseDate = "2026-04-01T08:00:00Z";
    v.copyright = "2026 Quenlor";
  });
  Store::AscPhasedRelease ph;
  ph.versionId = live;
  ph.phasedReleaseState = "ACTIVE";
  ph.currentDayNumber = 3;
  std::string ph_id = store.AddPhasedRelease(ph);

  Store::AscLocalization en;
  en.versionId = prep;
  en.locale = "en-US";
  en.attributes = {{"description", "Notes for you."},
                   {"keywords", "notes,text"},
                   {"whatsNew", "Faster."},
                   {"promotionalText", "New!"},
                   {"supportUrl", "https://q.example/help"},
                   {"marketingUrl", "https://q.example"}};
  std::string en_id = store.AddLocalization(en);
  Store::AscLocalization fr = en;
  fr.locale = "fr-FR";
  fr.attributes = {{"description", "Des notes."}};
  store.AddLocalization(fr);

  Store::AscReviewDetail rd;
  rd.versionId = prep;
  rd.contactFirstName = "Ada";
  rd.contactLastName = "Lovelace";
  rd.contactPhone = "+44 20 0000";
  rd.contactEmail = "ada@q.example";
  rd.demoAccountName = "demo";
  rd.demoAccountPassword = "s3cret-demo";
  rd.demoAccountRequired = true;
  rd.notes = "Tap twice.";
  std::string rd_id = store.AddReviewDetail(rd);

  Store::AscAgeRatingDeclaration decl;
  decl.levels = {{"violenceCartoonOrFantasy", "INFREQUENT_OR_MILD"}, {"kidsAgeBand", "NINE_TO_ELEVEN"}};
  decl.flags = {{"gambling", false}, {"lootBox", true}};
  decl.nulls = {"ageRatingOverride"};
  std::string decl_id = store.AddAgeRatingDeclaration(decl);
  Store::AscAppInfo live_info;
  live_info.appId = kApp;
  live_info.state = "READY_FOR_DISTRIBUTION";
  live_info.primaryCategory = "BOOKS";
  store.AddAppInfo(live_info);
  Store::AscAppInfo info;
  info.appId = kApp;
  info.appStoreAgeRating = "NINE_PLUS";
  info.primaryCategory = "PRODUCTIVITY";
  info.secondaryCategory = "GAMES";
  info.secondarySubcategoryOne = "GAMES_PUZZLE";
  info.secondarySubcategoryTwo = "GAMES_WORD";
  info.ageRatingDeclarationId = decl_id;
  std::string info_id = store.AddAppInfo(info);
  Store::AscAppInfoLocalization il;
  il.appInfoId = info_id;
  il.locale = "en-US";
  il.attributes = {{"name", "Notes"},
                   {"subtitle", "Quick notes"},
                   {"privacyPolicyUrl", "https://q.example/p"},
                   {"privacyChoicesUrl", "https://q.example/c"}};
  std::string il_id = store.AddAppInfoLocalization(il);
  il.locale = "de-DE";
  il.attributes = {{"name", "Notizen"}};
  store.AddAppInfoLocalization(il);

  Store::AscReviewSubmission ready, waiting, closed;
  ready.appId = waiting.appId = closed.appId = kApp;
  ready.state = "READY_FOR_REVIEW";
  waiting.state = "WAITING_FOR_REVIEW";
  closed.state = "COMPLETE";
  store.AddReviewSubmission(ready);
  std::string waiting_id = store.AddReviewSubmission(waiting);
  store.AddReviewSubmission(closed);
  store.Server().ClearRequests();

  v1::PublishAppStoreResult r;
  AsRecord a = loaded(&r);

  ASSERT_TRUE(r.has_version());
  EXPECT_EQ(r.version().id(), prep);
  EXPECT_EQ(r.version().version_string(), "2.1");
  EXPECT_EQ(r.version().state(), "PREPARE_FOR_SUBMISSION");
  EXPECT_EQ(r.version().release_type(), "SCHEDULED");
  EXPECT_EQ(r.version().release_date(), "2026-04-01T08:00:00Z");
  EXPECT_EQ(r.version().build_id(), b_new);
  EXPECT_EQ(r.version().build_number(), "42");
  EXPECT_EQ(r.version().build_version(), "2.1");
  EXPECT_EQ(r.version().build_encryption(), "yes");
  EXPECT_TRUE(r.version().editable());
  EXPECT_FALSE(r.version().phased());
  ASSERT_TRUE(r.has_live());
  EXPECT_EQ(r.live().id(), live);
  EXPECT_EQ(r.live().build_encryption(), "no");
  EXPECT_TRUE(r.live().phased());
  EXPECT_EQ(r.live().phased_state(), "ACTIVE");
  EXPECT_EQ(r.live().phased_day(), 3);
  EXPECT_EQ(a.phasedLiveID, ph_id);
  EXPECT_EQ(a.phasedID, "");
  EXPECT_TRUE(a.everReleased);

  const v1::AppStoreListing &l = r.listing();
  EXPECT_EQ(l.locale(), "en-US");
  EXPECT_EQ(l.name(), "Notes");
  EXPECT_EQ(l.subtitle(), "Quick notes");
  EXPECT_EQ(l.description(), "Notes for you.");
  EXPECT_EQ(l.keywords(), "notes,text");
  EXPECT_EQ(l.whats_new(), "Faster.");
  EXPECT_EQ(l.promotional_text(), "New!");
  EXPECT_EQ(l.support_url(), "https://q.example/help");
  EXPECT_EQ(l.marketing_url(), "https://q.example");
  EXPECT_EQ(l.privacy_policy_url(), "https://q.example/p");
  EXPECT_EQ(l.privacy_choices_url(), "https://q.example/c");
  EXPECT_EQ(l.copyright(), "2026 Quenlor");
  EXPECT_EQ(a.versionLocID, en_id);
  EXPECT_EQ(a.infoLocID, il_id);
  EXPECT_EQ(std::vector<std::string>(r.locales().begin(), r.locales().end()),
            (std::vector<std::string>{"en-US", "de-DE", "fr-FR"}));
  EXPECT_EQ(r.locale(), "en-US");

  const v1::AppStoreReviewInfo &ri = r.review_info();
  EXPECT_EQ(ri.contact_first_name(), "Ada");
  EXPECT_EQ(ri.contact_last_name(), "Lovelace");
  EXPECT_EQ(ri.contact_phone(), "+44 20 0000");
  EXPECT_EQ(ri.contact_email(), "ada@q.example");
  EXPECT_TRUE(ri.sign_in_required());
  EXPECT_EQ(ri.demo_user(), "demo");
  EXPECT_EQ(ri.notes(), "Tap twice.");
  EXPECT_TRUE(ri.has_demo_password());
  EXPECT_EQ(ri.demo_password(), "");
  EXPECT_EQ(r.DebugString().find("s3cret-demo"), std::string::npos);
  EXPECT_EQ(a.reviewID, rd_id);

  // The app info that is not the live one's.
  EXPECT_EQ(a.appInfoID, info_id);
  EXPECT_EQ(r.categories().primary(), "PRODUCTIVITY");
  EXPECT_EQ(r.categories().secondary(), "GAMES");
  EXPECT_EQ(r.categories().primary_subs_size(), 0);
  EXPECT_EQ(std::vector<std::string>(r.categories().secondary_subs().begin(), r.categories().secondary_subs().end()),
            (std::vector<std::string>{"GAMES_PUZZLE", "GAMES_WORD"}));
  EXPECT_EQ(r.age_rating().rating(), "9+");
  EXPECT_EQ(r.age_rating().kids_age_band(), "NINE_TO_ELEVEN");
  std::map<std::string, std::string> answers(r.age_rating().answers().begin(), r.age_rating().answers().end());
  EXPECT_EQ(answers,
            (std::map<std::string, std::string>{
                {"gambling", "false"}, {"lootBox", "true"}, {"violenceCartoonOrFantasy", "INFREQUENT_OR_MILD"}}));
  EXPECT_EQ(a.ageRatingID, decl_id);

  EXPECT_EQ(r.submission_state(), "WAITING_FOR_REVIEW");
  EXPECT_EQ(a.submission, waiting_id);

  // Only valid builds that have not expired, newest upload first.
  std::vector<std::string> numbers;
  for (const auto &b : r.builds()) numbers.push_back(b.build_number());
  EXPECT_EQ(numbers, (std::vector<std::string>{"42", "30"}));
  EXPECT_EQ(r.suggested_version(), "2.1");
  EXPECT_FALSE(r.pre_order().possible());

  // The reads, one after another; the age rating came included.
  std::vector<std::string> want = {
      "/v1/apps/app%2F1/appStoreVersions",
      "/v1/apps/app%2F1",
      "/v1/appStoreVersions/" + prep + "/appStoreVersionLocalizations",
      "/v1/appStoreVersions/" + prep + "/appStoreReviewDetail",
      "/v1/apps/app%2F1/appInfos",
      "/v1/appInfos/" + info_id + "/appInfoLocalizations",
  };
  std::vector<std::string> got = paths();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  EXPECT_EQ(std::count(got.begin(), got.end(), "/v1/appInfos/" + info_id + "/ageRatingDeclaration"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "/v1/apps/app%2F1/reviewSubmissions"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "/v1/builds"), 1);
  auto subs = sent("GET", "/v1/apps/app%2F1/reviewSubmissions");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].query,
            formQuery({{"filter[platform]", "IOS"},
                       {"filter[state]", "READY_FOR_REVIEW,WAITING_FOR_REVIEW,IN_REVIEW,UNRESOLVED_ISSUES"},
                       {"limit", "5"}}));
  // With a waiting submission the version cannot go to App Review again.
  EXPECT_FALSE(r.can_submit());
}

// Which version is being prepared and which is live.
TEST_F(AsLoad, ChoosesTheVersionInPreparationAndTheLiveOne) {
  struct V {
    const char *vs;
    const char *state;
    const char *created;
  };
  struct Case {
    const char *name;
    std::vector<V> versions;
    const char *version;  ///< version string of version, "" for none
    bool editable;
    const char *live;
    bool released;
  };
  const std::vector<Case> cases = {
      {"only released", {{"1.0", "READY_FOR_SALE", "2026-01-01"}}, "", false, "1.0", true},
      {"waiting for review",
       {{"1.1", "WAITING_FOR_REVIEW", "2026-02-01"}, {"1.0", "READY_FOR_SALE", "2026-01-01"}},
       "1.1",
       false,
       "1.0",
       true},
      {"new beside live",
       {{"1.0", "READY_FOR_SALE", "2026-01-01"}, {"1.1", "PREPARE_FOR_SUBMISSION", "2026-02-01"}},
       "1.1",
       true,
       "1.0",
       true},
      {"released is newer",
       {{"1.1", "PREPARE_FOR_SUBMISSION", "2026-01-01"}, {"1.2", "READY_FOR_SALE", "2026-02-01"}},
       "",
       false,
       "1.2",
       true},
      {"same date: higher first",
       {{"1.9", "PREPARE_FOR_SUBMISSION", "2026-01-01"}, {"1.10", "REJECTED", "2026-01-01"}},
       "1.10",
       true,
       "",
       false},
      {"replaced is never live",
       {{"1.0", "REPLACED_WITH_NEW_VERSION", "2026-01-01"}, {"1.1", "PREPARE_FOR_SUBMISSION", "2026-02-01"}},
       "1.1",
       true,
       "",
       true},
      {"none", {}, "", false, "", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Store::AscApp app;
    app.id = "case/" + std::to_string(++n);
    app.name = c.name;
    app.bundleId = "com.quenlor.case" + std::to_string(n);
    store.AddApp(app);
    for (const V &v : c.versions) {
      Store::AscVersion sv;
      sv.appId = app.id;
      sv.versionString = v.vs;
      sv.appStoreState = v.state;
      sv.createdDate = v.created;
      store.AddVersion(sv);
    }
    AsRecord a = rec();
    a.appID = app.id;
    ASSERT_TRUE(a.loadVersions());
    EXPECT_EQ(a.version ? a.version->version_string() : "", c.version);
    if (a.version) {
      EXPECT_EQ(a.version->editable(), c.editable);
    }
    EXPECT_EQ(a.live ? a.live->version_string() : "", c.live);
    EXPECT_EQ(a.everReleased, c.released);
    EXPECT_EQ(a.allVersions.size(), c.versions.size());
  }
}

// The selected locale, the primary one and the list of locales.
TEST_F(AsLoad, SelectsTheLocaleAndListsTheOthers) {
  Store::AscApp app;
  app.id = "app/nolocale";
  app.name = "Bare";
  app.bundleId = "com.quenlor.bare";
  app.primaryLocale = "";
  store.AddApp(app);
  Store::AscVersion v;
  v.appId = app.id;
  v.versionString = "1.0";
  v.copyright = "2026 Q";
  std::string vid = store.AddVersion(v);
  for (const char *loc : {"ja", "de-DE"}) {
    Store::AscLocalization l;
    l.versionId = vid;
    l.locale = loc;
    l.attributes = {{"description", std::string("text ") + loc}};
    store.AddLocalization(l);
  }
  Store::AscAppInfo info;
  info.appId = app.id;
  std::string info_id = store.AddAppInfo(info);
  Store::AscAppInfoLocalization il;
  il.appInfoId = info_id;
  il.locale = "de-DE";
  il.attributes = {{"name", "Bar"}};
  store.AddAppInfoLocalization(il);

  struct Case {
    const char *want;
    const char *locale;
    const char *description;
    const char *name;
  };
  for (const Case &c :
       std::vector<Case>{{"", "en-US", "", ""}, {"de-DE", "de-DE", "text de-DE", "Bar"}, {"it", "it", "", ""}}) {
    SCOPED_TRACE(c.want);
    AsRecord a = rec(c.want);
    a.appID = app.id;
    v1::PublishAppStoreResult r;
    ASSERT_TRUE(a.load(r));
    EXPECT_EQ(a.primary, "en-US");
    EXPECT_EQ(r.locale(), c.locale);
    EXPECT_EQ(r.listing().locale(), c.locale);
    EXPECT_EQ(r.listing().description(), c.description);
    EXPECT_EQ(r.listing().name(), c.name);
    EXPECT_EQ(r.listing().copyright(), "2026 Q");
    // The primary locale first even without a localization; a wanted locale
    // without one is not listed.
    EXPECT_EQ(std::vector<std::string>(r.locales().begin(), r.locales().end()),
              (std::vector<std::string>{"en-US", "de-DE", "ja"}));
  }
}

// App Review details that do not exist yet, and an age rating declaration
// that must be asked for on its own.
TEST_F(AsLoad, MissingDetailsAndALateAgeRating) {
  std::string vid = version("1.0", "PREPARE_FOR_SUBMISSION", "2026-01-01");
  Store::AscAgeRatingDeclaration decl;
  decl.levels = {{"profanityOrCrudeHumor", "NONE"}};
  decl.flags = {{"unrestrictedWebAccess", true}};
  decl.included = false;
  std::string decl_id = store.AddAgeRatingDeclaration(decl);
  Store::AscAppInfo info;
  info.appId = kApp;
  info.ageRatingDeclarationId = decl_id;
  info.appStoreAgeRating = "SOMETHING_NEW";
  std::string info_id = store.AddAppInfo(info);
  store.Server().ClearRequests();

  v1::PublishAppStoreResult r;
  AsRecord a = loaded(&r);
  EXPECT_EQ(a.reviewID, "");
  EXPECT_EQ(r.review_info().ByteSizeLong(), 0u);
  EXPECT_EQ(sent("GET", "/v1/appStoreVersions/" + vid + "/appStoreReviewDetail").size(), 1u);
  EXPECT_EQ(sent("GET", "/v1/appInfos/" + info_id + "/ageRatingDeclaration").size(), 1u);
  EXPECT_EQ(a.ageRatingID, decl_id);
  std::map<std::string, std::string> answers(r.age_rating().answers().begin(), r.age_rating().answers().end());
  EXPECT_EQ(answers,
            (std::map<std::string, std::string>{{"profanityOrCrudeHumor", "NONE"}, {"unrestrictedWebAccess", "true"}}));
  EXPECT_EQ(r.age_rating().rating(), "");
  EXPECT_EQ(r.age_rating().content_rights(), "");

  // A failing fallback leaves the declaration out and the load goes on.
  store.Server().Script("GET", "/api/v1/appInfos/" + info_id + "/ageRatingDeclaration",
                        {StandIn::Reply::JSON(500, R"({"errors":[{"detail":"Down."}]})")});
  v1::PublishAppStoreResult again;
  AsRecord b = loaded(&again);
  EXPECT_EQ(b.ageRatingID, "");
  EXPECT_EQ(again.age_rating().answers_size(), 0);
}

// Which failures stop the load and which only leave their part empty.
TEST_F(AsLoad, OnlyTheNamedStepsStopTheLoad) {
  std::string vid = version("1.0", "PREPARE_FOR_SUBMISSION", "2026-01-01");
  Store::AscAppInfo info;
  info.appId = kApp;
  std::string info_id = store.AddAppInfo(info);
  const std::string fail = R"({"errors":[{"status":"500","detail":"Apple is down."}]})";
  struct Case {
    std::string path;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"/api/v1/apps/app%2F1/appStoreVersions", true},
      {"/api/v1/apps/app%2F1", true},
      {"/api/v1/appStoreVersions/" + vid + "/appStoreVersionLocalizations", true},
      {"/api/v1/appStoreVersions/" + vid + "/appStoreReviewDetail", true},
      {"/api/v1/apps/app%2F1/appInfos", true},
      {"/api/v1/appInfos/" + info_id + "/appInfoLocalizations", true},
      {"/api/v1/builds", true},
      {"/api/v1/apps/app%2F1/reviewSubmissions", false},
      {"/api/v1/apps/app%2F1/appPriceSchedule", false},
      {"/api/v1/apps/app%2F1/appAvailabilityV2", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    store.Server().Script("GET", c.path, {StandIn::Reply::JSON(500, fail)});
    AsRecord a = rec();
    v1::PublishAppStoreResult r;
    auto st = a.load(r);
    EXPECT_EQ(!st, c.stops);
    if (!st) {
      EXPECT_EQ(st.error().message(), "Apple is down.");
    }
    if (c.stops) continue;
    EXPECT_TRUE(r.has_version());
    EXPECT_EQ(r.submission_state(), "");
    EXPECT_FALSE(r.price().set());
  }
}

TEST(AsSuggestVersion, FromBuildsAndTheLiveVersion) {
  auto builds = [](std::vector<std::string> versions) {
    std::vector<v1::TestFlightBuild> out;
    for (auto &v : versions) out.emplace_back().set_version(v);
    return out;
  };
  struct Case {
    std::vector<std::string> builds;
    std::string live, want;
  };
  const std::vector<Case> cases = {
      {{}, "", "1.0"},  {{"", "3.0"}, "", "3.0"}, {{"1.2", "2.1"}, "2.0", "2.1"}, {{"1.2"}, "1.2.3", "1.2.4"},
      {{}, "2", "2.1"}, {{}, "1.9", "1.10"},      {{"1.0"}, "1.x", "1.1"},        {{"2.0"}, "2.0", "2.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.live + " <- " + base::Join(c.builds, ','));
    EXPECT_EQ(suggestVersion(builds(c.builds), c.live), c.want);
  }
}

}  // namespace
}  // namespace quenlor::publish::astest
