// TestFlight builds, test information, feedback and crash logs against the
// stores' stand-in.
#include <gtest/gtest.h>

#include "agent/internal/publish/tf_fixture.h"

namespace quenlor::publish::tftest {
namespace {

using nlohmann::json;

std::string ids(const std::vector<TfBuild>& builds) {
  std::string out;
  for (const TfBuild& b : builds) out += (out.empty() ? "" : ",") + b.b.build_number();
  return out;
}

struct TfBuildsTest : TfTest {
  /// Build 7 (version 1.4) with an icon, beta states, a review and notes in
  /// French then English; build 8, newer, with German notes only; build 6,
  /// older, without notes. Build 7 is in a group.
  void seedBuilds() {
    store.AddPreReleaseVersion({.id = "pre/1", .version = "1.4"});
    Store::AscBuild b7;
    b7.id = "b/7";
    b7.appId = kApp;
    b7.version = "7";
    b7.uploadedDate = "2026-03-01T10:00:00.000+00:00";
    b7.preReleaseVersionId = "pre/1";
    b7.iconTemplateUrl = "https://is1.example/icon/{w}x{h}bb.{f}?size={w}";
    b7.internalBuildState = "IN_BETA_TESTING";
    b7.externalBuildState = "BETA_APPROVED";
    b7.betaReviewState = "APPROVED";
    store.AddBuild(b7);
    Store::AscBuild b8 = b7;
    b8.id = "b/8";
    b8.version = "8";
    b8.uploadedDate = "2026-04-01T10:00:00.000+00:00";
    b8.iconTemplateUrl = "";
    b8.betaReviewState = "";
    b8.processingState = "PROCESSING";
    store.AddBuild(b8);
    Store::AscBuild b6 = b8;
    b6.id = "b/6";
    b6.version = "6";
    b6.uploadedDate = "2026-02-01T10:00:00.000+00:00";
    store.AddBuild(b6);
    store.AddBetaBuildLocalization({.id = "loc/fr", .buildId = "b/7", .locale = "fr-FR", .whatsNew = "Bonjour"});
    store.AddBetaBuildLocalization({.id = "loc/en", .buildId = "b/7", .locale = "en-US", .whatsNew = "Hello"});
    store.AddBetaBuildLocalization({.id = "loc/de", .buildId = "b/8", .locale = "de-DE", .whatsNew = "Hallo"});
    Store::AscBetaGroup g;
    g.id = "grp/1";
    g.appId = kApp;
    g.name = "Friends";
    g.buildIds = {"b/7"};
    store.AddBetaGroup(g);
  }
};

TEST_F(TfBuildsTest, ListBuildsFillsEachBuildFromItsIncludedRecords) {
  seedBuilds();
  auto all = tf->listBuilds("", 10);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(ids(*all), "8,7,6");

  const TfBuild& b7 = (*all)[1];
  EXPECT_EQ(b7.b.id(), "b/7");
  EXPECT_EQ(b7.b.version(), "1.4");
  EXPECT_EQ(b7.b.uploaded(), "2026-03-01T10:00:00.000+00:00");
  EXPECT_EQ(b7.b.processing(), "VALID");
  EXPECT_FALSE(b7.b.expired());
  EXPECT_EQ(b7.b.internal_state(), "IN_BETA_TESTING");
  EXPECT_EQ(b7.b.external_state(), "BETA_APPROVED");
  EXPECT_EQ(b7.b.review_state(), "APPROVED");
  // Every placeholder of the template is filled, each time it appears.
  EXPECT_EQ(b7.b.icon_url(), "https://is1.example/icon/256x256bb.png?size=256");
  // English wins over the French notes listed before it.
  EXPECT_EQ(b7.b.whats_new(), "Hello");
  EXPECT_EQ(b7.locID, "loc/en");
  EXPECT_EQ(b7.groupIDs, std::vector<std::string>{"grp/1"});

  const TfBuild& b8 = (*all)[0];
  EXPECT_EQ(b8.b.processing(), "PROCESSING");
  EXPECT_EQ(b8.b.icon_url(), "");
  EXPECT_EQ(b8.b.review_state(), "");
  // Only German: that is the one.
  EXPECT_EQ(b8.b.whats_new(), "Hallo");
  EXPECT_EQ(b8.locID, "loc/de");
  EXPECT_TRUE(b8.groupIDs.empty());

  const TfBuild& b6 = (*all)[2];
  EXPECT_EQ(b6.b.whats_new(), "");
  EXPECT_EQ(b6.locID, "");

  auto reqs = sent("GET", "/v1/builds");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      query(reqs[0]),
      (std::map<std::string, std::string>{
          {"filter[app]", kApp},
          {"sort", "-uploadedDate"},
          {"limit", "10"},
          {"include", "preReleaseVersion,buildBetaDetail,betaAppReviewSubmission,betaBuildLocalizations,betaGroups"},
          {"limit[betaGroups]", "50"},
          {"limit[betaBuildLocalizations]", "50"}}));

  // A build number asks App Store Connect for that build alone.
  auto one = tf->listBuilds("7", 1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(ids(*one), "7");
  EXPECT_EQ(query(sent("GET", "/v1/builds").back())["filter[version]"], "7");
  auto none = tf->listBuilds("70", 1);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(TfBuildsTest, ListBuildsLeavesFieldsOfMissingRecordsEmptyAndReturnsFailures) {
  // The version's record is not among the included ones, the beta detail is.
  store.Server().Script(
      "GET", "/api/v1/builds",
      {Reply::JSON(200, R"({"data": [{"type": "builds", "id": "b1", "attributes": {"version": "3", "expired": true},
          "relationships": {"preReleaseVersion": {"data": {"type": "preReleaseVersions", "id": "gone"}},
                            "buildBetaDetail": {"data": {"type": "buildBetaDetails", "id": "d1"}},
                            "betaGroups": {"data": [{"type": "betaGroups", "id": "g1"}, {"type": "betaGroups", "id": "g2"}]}}}],
          "included": [{"type": "buildBetaDetails", "id": "d1", "attributes": {"externalBuildState": "EXPIRED"}},
                       {"type": "preReleaseVersions", "id": "d1", "attributes": {"version": "9.9"}}]})"),
       Reply::JSON(500, R"({"errors": [{"status": "500", "detail": "Apple is down."}]})")});
  auto l = tf->listBuilds("", 6);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].b.version(), "");
  EXPECT_EQ((*l)[0].b.external_state(), "EXPIRED");
  EXPECT_TRUE((*l)[0].b.expired());
  EXPECT_EQ((*l)[0].groupIDs, (std::vector<std::string>{"g1", "g2"}));
  auto failed = tf->listBuilds("", 6);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Apple is down."), std::string::npos) << failed.error().message();
}

TEST_F(TfBuildsTest, TestInformationWithoutReviewDetailReadsAndTheWriteStopsAfterTheLocalization) {
  auto read = tf->readTestInfo();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->locID, "");
  EXPECT_EQ(read->reviewID, "");
  EXPECT_EQ(read->info.ByteSizeLong(), 0u);

  v1::TestFlightTestInfo ti;
  ti.set_feedback_email("  beta@quenlor.test ");
  ti.set_description(" Notes that sync. ");
  ti.set_contact_first_name("Ada");
  auto written = tf->setTestInfo(&ti);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Apple didn’t return this app’s review details");
  // The first write made the app's localization, in English.
  auto locs = store.BetaAppLocalizations();
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].appId, kApp);
  EXPECT_EQ(locs[0].locale, "en-US");
  EXPECT_EQ(locs[0].feedbackEmail, "beta@quenlor.test");
  EXPECT_EQ(locs[0].description, "Notes that sync.");
  ASSERT_EQ(sent("POST", "/v1/betaAppLocalizations").size(), 1u);
}

TEST_F(TfBuildsTest, TestInformationReadsTheEnglishLocalizationAndWritesThePasswordOnlyWithTheSignIn) {
  store.AddBetaAppLocalization({.id = "bal/de", .appId = kApp, .locale = "de-DE", .feedbackEmail = "de@quenlor.test"});
  store.AddBetaAppLocalization(
      {.id = "bal/en", .appId = kApp, .locale = "en-US", .feedbackEmail = "en@quenlor.test", .description = "Notes."});
  Store::AscBetaAppReviewDetail d;
  d.appId = kApp;
  d.contactFirstName = "Ada";
  d.contactLastName = "Lovelace";
  d.contactEmail = "ada@quenlor.test";
  d.contactPhone = "+44 20 0000";
  d.demoAccountRequired = true;
  d.demoAccountName = "demo";
  d.demoAccountPassword = "stored-secret";
  d.notes = "Tap sync.";
  store.SetBetaAppReviewDetail(d);

  auto read = tf->readTestInfo();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->locID, "bal/en");
  EXPECT_EQ(read->reviewID, kApp);
  EXPECT_EQ(read->info.feedback_email(), "en@quenlor.test");
  EXPECT_EQ(read->info.description(), "Notes.");
  EXPECT_EQ(read->info.contact_last_name(), "Lovelace");
  EXPECT_EQ(read->info.contact_phone(), "+44 20 0000");
  EXPECT_TRUE(read->info.sign_in_required());
  EXPECT_EQ(read->info.demo_user(), "demo");
  EXPECT_EQ(read->info.notes(), "Tap sync.");
  // The stand-in, like a detail whose password is not given back, answers
  // no password: the reviewer's sign-in still counts as missing.
  EXPECT_FALSE(read->info.has_demo_password());
  EXPECT_EQ(testInfoMissing(&read->info), std::vector<std::string>{"A sign-in for Apple’s reviewer"});
  // A detail that holds a password says so, and the password stays there.
  store.Server().Script("GET", "/api/v1/apps/app%2F1/betaAppReviewDetail",
                        {Reply::JSON(200, R"({"data": {"type": "betaAppReviewDetails", "id": "app/1", "attributes": {
                            "contactFirstName": "Ada", "contactLastName": "Lovelace", "contactEmail": "ada@quenlor.test",
                            "contactPhone": "+44 20 0000", "demoAccountRequired": true, "demoAccountName": "demo",
                            "demoAccountPassword": "stored-secret", "notes": "Tap sync."}}})")});
  auto withPassword = tf->readTestInfo();
  ASSERT_TRUE(withPassword) << withPassword.error().message();
  EXPECT_TRUE(withPassword->info.has_demo_password());
  EXPECT_EQ(withPassword->info.demo_password(), "");
  EXPECT_TRUE(testInfoMissing(&withPassword->info).empty());

  struct Case {
    const char* name;
    bool signIn;
    std::string user, password;
    json wantName, wantPassword;  // null: not sent
    std::string stored;
  } cases[] = {
      {"sign-in off sends neither", false, "demo2", "new-pass", nullptr, nullptr, "stored-secret"},
      {"an empty password keeps the stored one", true, " demo3 ", "", "demo3", nullptr, "stored-secret"},
      {"a password goes as typed", true, "demo4", " p w ", "demo4", " p w ", " p w "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    v1::TestFlightTestInfo ti = read->info;
    ti.set_contact_first_name(" Grace ");
    ti.set_sign_in_required(c.signIn);
    ti.set_demo_user(c.user);
    ti.set_demo_password(c.password);
    auto saved = tf->setTestInfo(&ti);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, "Saved.");
    auto patch = sent("PATCH", "/v1/betaAppReviewDetails/*");
    ASSERT_EQ(patch.size(), 1u);
    json attrs = body(patch[0])["data"]["attributes"];
    EXPECT_EQ(attrs["contactFirstName"], "Grace");
    EXPECT_EQ(attrs["demoAccountRequired"], c.signIn);
    EXPECT_EQ(attrs.contains("demoAccountName") ? attrs["demoAccountName"] : json(), c.wantName);
    EXPECT_EQ(attrs.contains("demoAccountPassword") ? attrs["demoAccountPassword"] : json(), c.wantPassword);
    EXPECT_EQ(store.BetaAppReviewDetailOf(kApp).value_or(d).demoAccountPassword, c.stored);
    // The English localization is the one changed; none is made.
    EXPECT_EQ(sent("PATCH", "/v1/betaAppLocalizations/*").size(), 1u);
    EXPECT_TRUE(sent("POST", "/v1/betaAppLocalizations").empty());
  }
  EXPECT_EQ(store.BetaAppLocalizations()[0].feedbackEmail, "de@quenlor.test");
}

TEST_F(TfBuildsTest, ReadTestInfoKeepsWhatItReadWhenTheReviewDetailFails) {
  store.AddBetaAppLocalization({.id = "bal/en", .appId = kApp, .locale = "en-US", .feedbackEmail = "en@quenlor.test"});
  store.Server().Script("GET", "/api/v1/apps/app%2F1/betaAppReviewDetail",
                        {Reply::JSON(500, R"({"errors": [{"status": "500", "detail": "Try later."}]})")});
  TfRecord::TestInfo partial;
  auto read = tf->readTestInfo(&partial);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("Try later."), std::string::npos) << read.error().message();
  EXPECT_EQ(partial.locID, "bal/en");
  EXPECT_EQ(partial.info.feedback_email(), "en@quenlor.test");
  EXPECT_EQ(partial.reviewID, "");
}

TEST(TestInfoMissing, ListsWhatIsMissingInItsOrder) {
  v1::TestFlightTestInfo complete;
  complete.set_description("Notes.");
  complete.set_feedback_email("beta@quenlor.test");
  complete.set_contact_first_name("Ada");
  complete.set_contact_last_name("Lovelace");
  complete.set_contact_email("ada@quenlor.test");
  complete.set_contact_phone("+44");
  auto with = [&](auto edit) {
    v1::TestFlightTestInfo t = complete;
    edit(t);
    return t;
  };
  const std::vector<std::string> firstFive = {"What your app does", "Feedback email", "Contact name", "Contact email",
                                              "Contact phone"};
  struct Case {
    const char* name;
    std::optional<v1::TestFlightTestInfo> info;
    std::vector<std::string> want;
  } cases[] = {
      {"none at all", std::nullopt, firstFive},
      {"complete", complete, {}},
      {"blanks count as empty", with([](auto& t) { t.set_description("  \t"); }), {"What your app does"}},
      {"only a first name", with([](auto& t) { t.clear_contact_last_name(); }), {"Contact name"}},
      {"sign-in with a user and no stored password",
       with([](auto& t) {
         t.set_sign_in_required(true);
         t.set_demo_user("demo");
       }),
       {"A sign-in for Apple’s reviewer"}},
      {"sign-in with a stored password and no user",
       with([](auto& t) {
         t.set_sign_in_required(true);
         t.set_has_demo_password(true);
       }),
       {"A sign-in for Apple’s reviewer"}},
      {"sign-in complete",
       with([](auto& t) {
         t.set_sign_in_required(true);
         t.set_demo_user("demo");
         t.set_has_demo_password(true);
       }),
       {}},
      {"an empty information", v1::TestFlightTestInfo(), firstFive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testInfoMissing(c.info ? &*c.info : nullptr), c.want);
  }
}

TEST_F(TfBuildsTest, FeedbackMergesBothKindsNewestFirst) {
  store.AddBuild({.id = "b/7", .appId = kApp, .version = "7", .uploadedDate = "2026-03-01T10:00:00.000+00:00"});
  store.AddBetaTester({.id = "t/ada", .email = "ada@quenlor.test", .firstName = "Ada", .lastName = "Lovelace"});
  store.AddBetaTester({.id = "t/bob", .email = "bob@quenlor.test"});
  Store::AscBetaFeedback shot;
  shot.id = "fb/s1";
  shot.appId = kApp;
  shot.createdDate = "2026-05-03T08:00:00.000+00:00";
  shot.comment = "The button is cut off.";
  shot.email = "ada-mail@quenlor.test";
  shot.testerId = "t/ada";
  shot.buildId = "b/7";
  shot.deviceModel = "iPhone15,2";
  shot.osVersion = "18.1";
  shot.screenshots = {{"https://shots.example/1.png", 1179, 2556}, {"https://shots.example/2.png", 640, 480}};
  store.AddBetaFeedback(shot);
  Store::AscBetaFeedback older = shot;
  older.id = "fb/s2";
  older.createdDate = "2026-05-01T08:00:00.000+00:00";
  older.screenshots.clear();
  store.AddBetaFeedback(older);
  Store::AscBetaFeedback crash;
  crash.id = "fb/c1";
  crash.appId = kApp;
  crash.crash = true;
  crash.createdDate = "2026-05-04T08:00:00.000+00:00";
  crash.email = "bob-mail@quenlor.test";
  crash.testerId = "t/bob";  // no name: the submission's e-mail shows
  crash.buildId = "b/7";
  crash.logText = "Thread 0 crashed";
  store.AddBetaFeedback(crash);
  Store::AscBetaFeedback crash2 = crash;
  crash2.id = "fb/c2";
  crash2.createdDate = "2026-05-02T08:00:00.000+00:00";
  crash2.buildId = "";
  crash2.logText = std::nullopt;
  store.AddBetaFeedback(crash2);

  const std::map<std::string, std::string> versions = {{"7", "1.4"}};
  auto all = tf->feedback(versions);
  std::vector<std::string> order;
  for (const auto& f : all) order.push_back(f.id());
  EXPECT_EQ(order, (std::vector<std::string>{"fb/c1", "fb/s1", "fb/c2", "fb/s2"}));
  ASSERT_EQ(all.size(), 4u);
  const v1::TestFlightFeedback& s1 = all[1];
  EXPECT_FALSE(s1.crash());
  EXPECT_EQ(s1.tester(), "Ada Lovelace");
  EXPECT_EQ(s1.comment(), "The button is cut off.");
  EXPECT_EQ(s1.build_number(), "7");
  EXPECT_EQ(s1.version(), "1.4");
  EXPECT_EQ(s1.device(), "iPhone15,2");
  EXPECT_EQ(s1.os_version(), "18.1");
  ASSERT_EQ(s1.screenshots_size(), 2);
  EXPECT_EQ(s1.screenshots(0).url(), "https://shots.example/1.png");
  EXPECT_EQ(s1.screenshots(0).width(), 1179);
  EXPECT_EQ(s1.screenshots(1).height(), 480);
  EXPECT_TRUE(all[0].crash());
  EXPECT_EQ(all[0].tester(), "bob-mail@quenlor.test");
  EXPECT_EQ(all[2].build_number(), "");
  EXPECT_EQ(all[2].version(), "");
  for (const char* kind : {"betaFeedbackScreenshotSubmissions", "betaFeedbackCrashSubmissions"}) {
    auto reqs = sent("GET", std::string("/v1/apps/app%2F1/") + kind);
    ASSERT_EQ(reqs.size(), 1u) << kind;
    EXPECT_EQ(query(reqs[0]), (std::map<std::string, std::string>{
                                  {"limit", "30"}, {"sort", "-createdDate"}, {"include", "build,tester"}}));
  }

  // A kind whose request fails adds nothing, and nothing fails.
  store.Server().Script("GET", "/api/v1/apps/app%2F1/betaFeedbackCrashSubmissions",
                        {Reply::JSON(500, R"({"errors": [{"status": "500", "detail": "Down."}]})")});
  auto shots = tf->feedback(versions);
  order.clear();
  for (const auto& f : shots) order.push_back(f.id());
  EXPECT_EQ(order, (std::vector<std::string>{"fb/s1", "fb/s2"}));

  auto log = tf->crashLog("fb/c1");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(*log, "Thread 0 crashed");
  auto none = tf->crashLog("fb/c2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Apple has no log for this crash.");
  EXPECT_TRUE(IsInvalidArg(none.error()));
  auto missing = tf->crashLog("fb/nope");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsInvalidArg(missing.error()));
}

}  // namespace
}  // namespace quenlor::publish::tftest
