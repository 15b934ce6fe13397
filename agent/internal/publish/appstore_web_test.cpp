#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/publish/as_fixture.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish::astest {
namespace {

using Clock = std::chrono::steady_clock;

class WebTest : public AsTest {
 protected:
  static constexpr const char* kEmail = "dev@example.com";

  /// An Apple ID with one team, signed in through the Manager.
  void SignIn() {
    Store::AppleIDOptions o;
    o.teams.push_back(Store::AppleTeam{.name = "Quill Labs"});
    store.AddAppleID(kEmail, "pw-1", std::move(o));
    v1::PublishAppleSignIn req;
    req.set_email(kEmail);
    req.set_password("pw-1");
    auto r = m->AppleSignIn(req);
    ASSERT_TRUE(r.signed_in()) << r.ShortDebugString();
  }

  /// Runs fn with the web client; fails the test without one.
  template <typename Fn>
  void WithClient(Fn fn) {
    auto out = withWeb(s(), [&](Clock::time_point deadline, appleid::Client& c) -> base::Result<std::string> {
      fn(deadline, c);
      return std::string();
    });
    ASSERT_TRUE(out.has_value()) << out.error().message();
  }

  base::Result<v1::AppStorePrivacy> Load(std::string* state_id = nullptr) {
    base::Result<v1::AppStorePrivacy> out = base::Fail("not run");
    WithClient([&](Clock::time_point d, appleid::Client& c) { out = loadPrivacy(d, c, kApp, state_id); });
    return out;
  }
  base::Result<std::string> Set(const v1::AppStorePrivacy& want) {
    return withWeb(s(), [&](Clock::time_point d, appleid::Client& c) { return setPrivacy(d, c, kApp, want); });
  }

  /// Requests to the web front's API path (under "/asc/iris").
  std::vector<Request> iris(std::string_view method, const std::string& path) {
    return store.Server().RequestsTo(method, "/asc/iris" + path);
  }

  static v1::AppStoreDataUse Use(std::string category, std::vector<std::string> purposes, bool linked, bool tracking) {
    v1::AppStoreDataUse u;
    u.set_category(std::move(category));
    for (auto& p : purposes) u.add_purposes(std::move(p));
    u.set_linked(linked);
    u.set_tracking(tracking);
    return u;
  }
  /// The stand-in's usages of the app as "category/purpose/protection", in order.
  std::vector<std::string> Usages() {
    std::vector<std::string> out;
    for (const auto& u : store.DataUsages(kApp)) out.push_back(u.category + "/" + u.purpose + "/" + u.protection);
    return out;
  }
};

// ---- the lease ----

TEST_F(WebTest, TheWebClientNeedsASignInWhoseExpiryLiesAhead) {
  const std::string kRefusal = "Sign in with your Apple ID first. Apple only lets this be changed from its website.";
  auto refused = [&] {
    bool ran = false;
    auto out = withWeb(s(), [&](Clock::time_point, appleid::Client&) -> base::Result<std::string> {
      ran = true;
      return std::string("ran");
    });
    EXPECT_FALSE(ran);
    return !out && IsInvalidArg(out.error()) && out.error().message() == kRefusal;
  };
  EXPECT_FALSE(webClient(s()).has_value());
  EXPECT_TRUE(refused());

  SignIn();
  {
    auto lease = webClient(s());
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE(lease->client != nullptr);
  }
  auto out = withWeb(s(), [](Clock::time_point deadline, appleid::Client&) -> base::Result<std::string> {
    // The change's limit is two minutes.
    EXPECT_GT(deadline, Clock::now() + std::chrono::seconds(110));
    EXPECT_LE(deadline, Clock::now() + std::chrono::seconds(120));
    return std::string("done");
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "done");

  // Thirty minutes after the sign-in it is over.
  waits.Advance(std::chrono::minutes(30) + std::chrono::seconds(1));
  EXPECT_FALSE(webClient(s()).has_value());
  EXPECT_TRUE(refused());
}

TEST_F(WebTest, ALeaseKeepsSignInStepsAwayFromTheClientUntilItGoes) {
  SignIn();
  auto lease = webClient(s());
  ASSERT_TRUE(lease.has_value());
  // Neither the sign-in's turn nor its data lock can be had meanwhile.
  std::atomic<bool> turnFree{true}, dataFree{true};
  std::thread other([&] {
    turnFree = SigninTurn::TryTake(s().signin).has_value();
    dataFree = s().signin.mu.try_lock();
    if (dataFree) s().signin.mu.unlock();
  });
  other.join();
  EXPECT_FALSE(turnFree);
  EXPECT_FALSE(dataFree);

  // A second lease waits for the first.
  std::atomic<bool> second{false};
  std::thread waiter([&] { second = webClient(s()).has_value(); });
  lease.reset();
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_TRUE(SigninTurn::TryTake(s().signin).has_value());
}

// ---- App Privacy ----

TEST_F(WebTest, PrivacyAnswersReadAsTheAppHasThem) {
  SignIn();
  struct Case {
    const char* name;
    std::vector<Store::AppleDataUsage> usages;
    bool answered, notCollected;
    std::vector<std::string> uses;  // "category:purpose,purpose:linked:tracking"
  };
  const std::vector<Case> cases = {
      {"never answered", {}, false, false, {}},
      {"collects none", {{.protection = "DATA_NOT_COLLECTED"}}, true, true, {}},
      {"uses in order of first appearance, purposes sorted",
       {{.category = "NAME", .purpose = "PRODUCT_PERSONALIZATION", .protection = "DATA_LINKED_TO_YOU"},
        {.category = "CRASH_DATA", .purpose = "APP_FUNCTIONALITY", .protection = "DATA_NOT_LINKED_TO_YOU"},
        {.category = "NAME", .purpose = "ANALYTICS", .protection = "DATA_LINKED_TO_YOU"},
        {.category = "NAME", .purpose = "ANALYTICS", .protection = "DATA_USED_TO_TRACK_YOU"},
        {.category = "CRASH_DATA", .purpose = "ANALYTICS", .protection = "DATA_NOT_LINKED_TO_YOU"}},
       true,
       false,
       {"NAME:ANALYTICS,PRODUCT_PERSONALIZATION:1:1", "CRASH_DATA:ANALYTICS,APP_FUNCTIONALITY:0:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has an app of its own.
    Store::AscApp app;
    app.name = std::string("Case ") + c.name;
    app.bundleId = std::string("com.quenlor.case") + std::to_string(&c - cases.data());
    const std::string id = store.AddApp(app);
    for (auto u : c.usages) {
      u.appId = id;
      store.AddDataUsage(u);
    }
    base::Result<v1::AppStorePrivacy> p = base::Fail("not run");
    WithClient([&](Clock::time_point d, appleid::Client& cl) { p = loadPrivacy(d, cl, id); });
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->answered(), c.answered);
    EXPECT_EQ(p->not_collected(), c.notCollected);
    std::vector<std::string> uses;
    for (const auto& u : p->uses()) {
      std::vector<std::string> purposes(u.purposes().begin(), u.purposes().end());
      uses.push_back(u.category() + ":" + base::Join(purposes, ',') + ":" + (u.linked() ? "1" : "0") + ":" +
                     (u.tracking() ? "1" : "0"));
    }
    EXPECT_EQ(uses, c.uses);
    EXPECT_FALSE(p->published());
  }
}

TEST_F(WebTest, PrivacyCarriesThePublishStateWhenItCanBeRead) {
  SignIn();
  store.SetPrivacyState(kApp, {.id = "state/7", .published = true, .lastPublished = "2026-11-02T10:00:00.000Z"});
  std::string state_id;
  auto p = Load(&state_id);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->published());
  EXPECT_EQ(p->last_published(), "2026-11-02T10:00:00.000Z");
  EXPECT_EQ(state_id, "state/7");

  // Without it the answers still come.
  store.AddDataUsage({.appId = kApp, .protection = "DATA_NOT_COLLECTED"});
  store.Server().Script("GET", "/asc/iris/v1/apps/app%2F1/dataUsagePublishState", {{500, "down"}});
  p = Load(&state_id);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->not_collected());
  EXPECT_FALSE(p->published());
  EXPECT_EQ(state_id, "");
}

TEST_F(WebTest, SavedPrivacyReplacesTheOldAnswersAndIsPublished) {
  SignIn();
  store.AddDataUsage({.appId = kApp, .protection = "DATA_NOT_COLLECTED"});
  v1::AppStorePrivacy want;
  *want.add_uses() = Use("EMAIL_ADDRESS", {"APP_FUNCTIONALITY", "ANALYTICS"}, true, true);
  *want.add_uses() = Use("CRASH_DATA", {"ANALYTICS"}, false, false);
  auto out = Set(want);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "App Privacy saved and published.");
  // Two purposes linked and tracked are four usages; the one not linked one.
  EXPECT_EQ(Usages(), (std::vector<std::string>{
                          "EMAIL_ADDRESS/APP_FUNCTIONALITY/DATA_LINKED_TO_YOU",
                          "EMAIL_ADDRESS/APP_FUNCTIONALITY/DATA_USED_TO_TRACK_YOU",
                          "EMAIL_ADDRESS/ANALYTICS/DATA_LINKED_TO_YOU",
                          "EMAIL_ADDRESS/ANALYTICS/DATA_USED_TO_TRACK_YOU",
                          "CRASH_DATA/ANALYTICS/DATA_NOT_LINKED_TO_YOU",
                      }));
  auto state = store.PrivacyState(kApp);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->published);

  auto p = Load();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->answered());
  EXPECT_TRUE(p->published());
  ASSERT_EQ(p->uses_size(), 2);
  EXPECT_EQ(p->uses(0).category(), "EMAIL_ADDRESS");
  EXPECT_EQ(std::vector<std::string>(p->uses(0).purposes().begin(), p->uses(0).purposes().end()),
            (std::vector<std::string>{"ANALYTICS", "APP_FUNCTIONALITY"}));
  EXPECT_TRUE(p->uses(0).linked());
  EXPECT_TRUE(p->uses(0).tracking());
  EXPECT_EQ(p->uses(1).category(), "CRASH_DATA");
  EXPECT_FALSE(p->uses(1).linked());
  EXPECT_FALSE(p->uses(1).tracking());

  // The same answers again change no usage, and still publish.
  store.SetPrivacyState(kApp, {.id = state->id, .published = false});
  store.Server().ClearRequests();
  out = Set(want);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(iris("POST", "/v1/appDataUsages").empty());
  EXPECT_EQ(Usages().size(), 5u);
  EXPECT_EQ(iris("PATCH", "/v1/appDataUsagesPublishState/" + httpc::EscapePathSegment(state->id)).size(), 1u);
  EXPECT_TRUE(store.PrivacyState(kApp)->published);

  // Collecting none replaces every usage with the one answer.
  v1::AppStorePrivacy none;
  none.set_not_collected(true);
  *none.add_uses() = Use("NAME", {"ANALYTICS"}, true, false);  // listed uses are not sent
  out = Set(none);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(Usages(), (std::vector<std::string>{"//DATA_NOT_COLLECTED"}));
}

TEST_F(WebTest, PrivacyThatCannotBeSavedIsRefusedBeforeAnythingIsSent) {
  SignIn();
  struct Case {
    const char* name;
    v1::AppStorePrivacy want;
    const char* refusal;
  };
  v1::AppStorePrivacy empty, noPurpose, blankPurpose, noPurposeNone, noCategory;
  *noPurpose.add_uses() = Use("NAME", {}, true, false);
  *blankPurpose.add_uses() = Use("NAME", {"  "}, true, false);
  noPurposeNone.set_not_collected(true);
  *noPurposeNone.add_uses() = Use("NAME", {}, false, false);
  *noCategory.add_uses() = Use(" ", {"ANALYTICS"}, false, false);
  const std::vector<Case> cases = {
      {"nothing picked", empty, "Pick the data the app collects, or say it collects none."},
      {"a use without a purpose", noPurpose, "Say what each kind of data is used for."},
      {"a purpose of spaces", blankPurpose, "Say what each kind of data is used for."},
      {"a use without a purpose beside none collected", noPurposeNone, "Say what each kind of data is used for."},
      {"a use without its kind of data", noCategory, "Say which kind of data each use is about."},
  };
  store.AddDataUsage({.appId = kApp, .protection = "DATA_NOT_COLLECTED"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    auto out = Set(c.want);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(IsInvalidArg(out.error()));
    EXPECT_EQ(out.error().message(), c.refusal);
    EXPECT_TRUE(iris("GET", "/v1/apps/app%2F1/dataUsages").empty());
    EXPECT_EQ(Usages(), (std::vector<std::string>{"//DATA_NOT_COLLECTED"}));
  }
}

TEST_F(WebTest, WebFailuresSayWhetherAReadOrASaveWasRefused) {
  SignIn();
  // A read of an app the web front does not have.
  base::Result<v1::AppStorePrivacy> p = base::Fail("not run");
  WithClient([&](Clock::time_point d, appleid::Client& c) { p = loadPrivacy(d, c, "app/none"); });
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "read: 404 There is no resource of type 'apps' with id 'app/none'");

  // A refused change stops the save; what was done before it stays done.
  store.AddDataUsage({.appId = kApp, .protection = "DATA_NOT_COLLECTED"});
  store.Server().Script("POST", "/asc/iris/v1/appDataUsages",
                        {testsupport::StandIn::Reply::JSON(
                            409, R"({"errors":[{"status":"409","code":"ENTITY_ERROR","title":"Invalid","detail":"No."}]})")});
  v1::AppStorePrivacy want;
  *want.add_uses() = Use("NAME", {"ANALYTICS"}, true, false);
  auto out = Set(want);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "save: 409 No.");
  EXPECT_TRUE(Usages().empty());
  EXPECT_FALSE(store.PrivacyState(kApp)->published);
}

// ---- App Review messages ----

TEST_F(WebTest, ReviewMessagesOfAllThreadsComeLatestFirstWithTheirThreadsReasons) {
  SignIn();
  const std::string apple = store.AddReviewActor({.actorType = "APPLE", .userFirstName = "Tim", .userLastName = "C"});
  const std::string ann = store.AddReviewActor({.actorType = "USER", .userFirstName = "Ann", .userLastName = "Lee"});
  const std::string nameless = store.AddReviewActor({.actorType = "USER"});
  store.AddReviewThread({.versionId = "ver/1",
                         .threadType = "REJECTION_BINARY",
                         .messages = {{.messageBody = "Your app crashed.", .createdDate = "2026-12-01T10:00:00Z",
                                       .actorId = apple},
                                      {.messageBody = "Fixed in build 12.", .createdDate = "2026-12-03T10:00:00Z",
                                       .actorId = ann}},
                         .rejections = {{{"Guideline 2.1 - Performance", "The app crashed on launch.", "2.1.0"},
                                         {"", "Include a demo account.", "2.1.1"}},
                                        {{"  ", "  ", "X"}, {"Guideline 5.1.1", "", "5.1.1"}}}});
  store.AddReviewThread({.versionId = "ver/1",
                         .threadType = "APP_MESSAGE_ARC",
                         .messages = {{.messageBody = "Please reply.", .createdDate = "2026-12-02T10:00:00Z",
                                       .actorId = nameless},
                                      {.messageBody = "Anyone?", .createdDate = "2026-12-04T10:00:00Z"}}});
  store.AddReviewThread({.versionId = "ver/2",
                         .messages = {{.messageBody = "Other version.", .createdDate = "2026-12-05T10:00:00Z"}}});

  base::Result<std::vector<v1::AppStoreReviewMessage>> got = base::Fail("not run");
  WithClient([&](Clock::time_point d, appleid::Client& c) { got = loadReviewMessages(d, c, "ver/1"); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  struct Want {
    const char *date, *from, *body, *type;
    std::vector<std::string> reasons;
  };
  const std::vector<std::string> rejected = {"Guideline 2.1 - Performance The app crashed on launch.",
                                             "Include a demo account.", "Guideline 5.1.1"};
  const std::vector<Want> want = {
      {"2026-12-04T10:00:00Z", "App Review", "Anyone?", "APP_MESSAGE_ARC", {}},
      {"2026-12-03T10:00:00Z", "Ann Lee", "Fixed in build 12.", "REJECTION_BINARY", rejected},
      {"2026-12-02T10:00:00Z", "App Review", "Please reply.", "APP_MESSAGE_ARC", {}},
      {"2026-12-01T10:00:00Z", "App Review", "Your app crashed.", "REJECTION_BINARY", rejected},
  };
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = (*got)[i];
    EXPECT_EQ(m.date(), want[i].date);
    EXPECT_EQ(m.from(), want[i].from);
    EXPECT_EQ(m.body(), want[i].body);
    EXPECT_EQ(m.thread_type(), want[i].type);
    EXPECT_EQ(std::vector<std::string>(m.reasons().begin(), m.reasons().end()), want[i].reasons);
  }

  // Unreadable rejections leave the messages without reasons; an unreadable
  // thread ends the read.
  store.Server().Script("GET", "/asc/iris/v1/reviewRejections", {{500, "down"}, {500, "down"}});
  WithClient([&](Clock::time_point d, appleid::Client& c) { got = loadReviewMessages(d, c, "ver/1"); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[1].reasons_size(), 0);
  store.Server().Script("GET", "/asc/iris/v1/resolutionCenterThreads", {{403, "no"}});
  WithClient([&](Clock::time_point d, appleid::Client& c) { got = loadReviewMessages(d, c, "ver/1"); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("read: 403", 0), 0u) << got.error().message();
}

// ---- through the App Store request ----

TEST_F(WebTest, OnlyLoadWebAndSetPrivacyReadTheWebSideButEveryReloadSaysSignedIn) {
  const std::string version = store.AddVersion({.appId = kApp, .versionString = "1.1"});
  store.AddReviewThread({.versionId = version,
                         .messages = {{.messageBody = "Your app crashed.", .createdDate = "2026-12-01T10:00:00Z"}}});
  store.AddDataUsage({.appId = kApp, .protection = "DATA_NOT_COLLECTED"});
  v1::PublishAppStore bare, web, webOff, reviews;
  web.set_load_web(true);
  webOff.set_load_web(false);
  reviews.mutable_list_reviews();

  // Signed out: nothing of the web side, and no error for it.
  for (const auto* req : {&bare, &web}) {
    auto r = request(*req);
    EXPECT_EQ(r.error(), "");
    EXPECT_TRUE(r.app_exists());
    EXPECT_FALSE(r.web_signed_in());
    EXPECT_FALSE(r.has_privacy());
  }

  SignIn();
  struct Case {
    const char* name;
    const v1::PublishAppStore* req;
    bool signedIn, read;
  };
  const std::vector<Case> cases = {
      {"no operation", &bare, true, false},
      {"load_web false", &webOff, true, false},
      {"load_web true", &web, true, true},
      {"customer reviews answer without the web step", &reviews, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(*c.req);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.web_signed_in(), c.signedIn);
    EXPECT_EQ(r.has_privacy(), c.read);
    EXPECT_EQ(r.privacy().not_collected(), c.read);
    ASSERT_EQ(r.review_messages_size(), c.read ? 1 : 0);
    if (c.read) {
      EXPECT_EQ(r.review_messages(0).body(), "Your app crashed.");
      EXPECT_EQ(r.review_messages(0).from(), "App Review");
    }
  }
}

TEST_F(WebTest, SetPrivacyAnswersWhatAppleNowHas) {
  v1::PublishAppStore req;
  *req.mutable_set_privacy()->add_uses() = Use("PRECISE_LOCATION", {"APP_FUNCTIONALITY"}, false, false);

  // Signed out, or signed in too long ago: refused, nothing sent.
  auto r = request(req);
  EXPECT_EQ(r.error(), "Sign in with your Apple ID first. Apple only lets this be changed from its website.");
  EXPECT_FALSE(r.web_signed_in());
  waits.SetAdvanced(-std::chrono::minutes(31));
  SignIn();
  waits.SetAdvanced(std::chrono::seconds(0));
  r = request(req);
  EXPECT_EQ(r.error(), "Sign in with your Apple ID first. Apple only lets this be changed from its website.");
  EXPECT_FALSE(r.web_signed_in());
  EXPECT_FALSE(r.has_privacy());
  EXPECT_TRUE(iris("POST", "/v1/appDataUsages").empty());

  // Signed in again: saved, published and read back in the same answer.
  v1::PublishAppleSignIn again;
  again.set_email(kEmail);
  again.set_password("pw-1");
  ASSERT_TRUE(m->AppleSignIn(again).signed_in());
  r = request(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "App Privacy saved and published.");
  EXPECT_TRUE(r.web_signed_in());
  EXPECT_TRUE(r.privacy().answered());
  EXPECT_TRUE(r.privacy().published());
  ASSERT_EQ(r.privacy().uses_size(), 1);
  EXPECT_EQ(r.privacy().uses(0).category(), "PRECISE_LOCATION");
  EXPECT_FALSE(r.privacy().uses(0).linked());
  EXPECT_EQ(Usages(), (std::vector<std::string>{"PRECISE_LOCATION/APP_FUNCTIONALITY/DATA_NOT_LINKED_TO_YOU"}));

  // A refusal of our own comes back as it is, with the current answers.
  v1::PublishAppStore bad;
  *bad.mutable_set_privacy()->add_uses() = Use("NAME", {}, true, false);
  r = request(bad);
  EXPECT_EQ(r.error(), "Say what each kind of data is used for.");
  EXPECT_EQ(r.privacy().uses(0).category(), "PRECISE_LOCATION");

  // An unreadable App Privacy is reported only when nothing failed before.
  const auto busy = testsupport::StandIn::Reply::JSON(
      503, R"({"errors":[{"status":"503","code":"UNAVAILABLE","title":"Down","detail":"Busy."}]})");
  store.Server().Script("GET", "/asc/iris/v1/apps/app%2F1/dataUsages", {busy, busy});
  r = request(bad);
  EXPECT_EQ(r.error(), "Say what each kind of data is used for.");
  v1::PublishAppStore web;
  web.set_load_web(true);
  r = request(web);
  EXPECT_EQ(r.error(), "Couldn\u2019t read App Privacy: read: 503 Busy.");
  EXPECT_TRUE(r.web_signed_in());
}

}  // namespace
}  // namespace quenlor::publish::astest
