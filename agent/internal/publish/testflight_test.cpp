// Sharing builds with testers and the TestFlight request, against the
// stores' stand-in: the share sentences and what reaches App Store Connect,
// the background waits on a sleep of the test's own, the request's steps
// and the overview.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "agent/internal/publish/wait_fixture.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

using namespace std::chrono_literals;
using Store = testsupport::StoreStandIn;

constexpr const char* kBundle = "com.example.quill";
constexpr const char* kIssuer = "57246542-96fe-1a63-e053-0824d011072a";

std::vector<std::string> Ids(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return std::vector<std::string>(f.begin(), f.end());
}

/// One stand-in and one Manager over a temp folder, the app "Quill" and
/// its version 1.2; waits of the background tasks are the test's.
struct World {
  World() {
    waits.Hold();
    key = testsupport::MakeAscKey(dir.path(), "TF7Q2M9PX4");
    store.AddAscKey(kIssuer, key.keyId, key.pem);
    Open(true);
    appID = store.AddApp({.name = "Quill", .bundleId = kBundle});
    prv = store.AddPreReleaseVersion({.version = "1.2"});
  }
  ~World() { m.reset(); }

  /// A new Manager over the same folder, with or without the Apple key.
  void Open(bool with_key) {
    m.reset();
    Deps d = waittest::AppleDeps(dir.path(), store);
    d.stop = stop;
    waits.Wire(d);
    m = std::make_unique<Manager>(std::move(d));
    if (with_key) {
      v1::PublishCredentialSet set;
      set.mutable_apple()->set_issuer_id(kIssuer);
      set.mutable_apple()->set_key_id(key.keyId);
      set.mutable_apple()->set_p8_pem(key.pem);
      EXPECT_TRUE(m->SetCredential(set));
    } else {
      EXPECT_TRUE(m->DeleteCredential(v1::PUBLISH_PROVIDER_APPLE));
    }
    std::lock_guard l(s().tfMu);
    s().notifyFn = [this](const std::string& t, const std::string& b) {
      std::lock_guard l(mu);
      notes.push_back(t + " | " + b);
    };
  }
  State& s() { return m->state(); }

  /// Lets every wait from now on pass at once, each calling `fn` (which
  /// may change the store or move the clock), and waits for the
  /// background tasks to end.
  void RunFree(std::function<void(std::chrono::milliseconds)> fn = nullptr) {
    waits.Free(std::move(fn));
    s().tasks.JoinAll();
  }
  std::vector<std::string> Notes() {
    std::lock_guard l(mu);
    return notes;
  }
  std::string Pending(const std::string& key) {
    std::lock_guard l(s().tfMu);
    auto it = s().tfPending.find(key);
    return it == s().tfPending.end() ? "<none>" : it->second;
  }

  // ---- records ----

  std::string Build(const std::string& number, const std::string& processing = "VALID",
                    const std::string& review = "") {
    Store::AscBuild b;
    b.appId = appID;
    b.version = number;
    b.processingState = processing;
    b.uploadedDate = "2026-12-30T10:" + std::to_string(10 + builds++) + ":00Z";
    b.preReleaseVersionId = prv;
    b.betaReviewState = review;
    return store.AddBuild(b);
  }
  std::string Group(const std::string& name, bool team, bool all_builds = false, std::vector<std::string> testers = {},
                    bool link = false) {
    Store::AscBetaGroup g;
    g.appId = appID;
    g.name = name;
    g.isInternalGroup = team;
    g.hasAccessToAllBuilds = all_builds;
    g.publicLinkEnabled = link;
    g.testerIds = std::move(testers);
    return store.AddBetaGroup(g);
  }
  std::string Tester(const std::string& email, const std::string& first = "", const std::string& last = "") {
    Store::AscBetaTester t;
    t.email = email;
    t.firstName = first;
    t.lastName = last;
    return store.AddBetaTester(t);
  }
  /// Test information Apple's beta review is content with.
  void TestInfo() {
    store.AddBetaAppLocalization(
        {.appId = appID, .feedbackEmail = "beta@example.com", .description = "Notes for the week."});
    store.SetBetaAppReviewDetail({.appId = appID,
                                  .contactFirstName = "Ada",
                                  .contactLastName = "Byron",
                                  .contactPhone = "+44 20 7946 0000",
                                  .contactEmail = "ada@example.com"});
  }

  // ---- requests ----

  v1::PublishTestFlight Req() {
    v1::PublishTestFlight r;
    r.set_bundle_id(kBundle);
    return r;
  }
  v1::PublishTestFlightResult Share(const std::string& number, std::vector<std::string> group_ids = {},
                                    const std::string& whats_new = "") {
    v1::PublishTestFlight r = Req();
    auto* sb = r.mutable_share_build();
    sb->set_build_number(number);
    sb->set_whats_new(whats_new);
    for (auto& g : group_ids) sb->add_group_ids(g);
    return m->TestFlight(r);
  }
  std::vector<std::string> Sent(const std::string& method, std::string_view part) {
    std::vector<std::string> out;
    for (const auto& r : store.Server().Requests())
      if (r.method == method && r.path.find(part) != std::string::npos) out.push_back(r.path);
    return out;
  }

  base::Stop stop;
  testsupport::TempDir dir;
  Store store;
  testsupport::AscKeyFile key;
  std::string appID, prv;
  int builds = 0;
  /// Every wait is held until RunFree; past 5000 waits a loop that never
  /// ends fails the test, not the run.
  waittest::TestWaits waits{{.most = 5000}};

  std::mutex mu;
  std::vector<std::string> notes;
  std::unique_ptr<Manager> m;
};

TEST(JoinNames, ListsNamesAsASentenceDoes) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"Team"}, "Team"},
      {{"Team", "Testers"}, "Team and Testers"},
      {{"A", "B", "C"}, "A, B and C"},
      {{"A", "B", "C", "D"}, "A, B, C and D"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinNames(c.names), c.want);
}

// ---------------------------------------------------------------------------
// Sharing a processed build.

TEST(Share, SentencesAndWhatReachesAppStoreConnect) {
  struct Case {
    std::string name;
    std::function<void(World&)> seed;   ///< groups, testers, test information
    std::string review;                 ///< the build's beta review state
    bool byID = false;                  ///< share to every group by id, in the order made
    std::string want;                   ///< the answer's detail
    std::vector<std::string> gotBuild;  ///< names of the groups given the build
    int submissions = 0;                ///< beta review submissions sent
    bool watching = false;              ///< a beta review watch started
  } cases[] = {
      {"a team group with every build is named, nothing is sent",
       [](World& w) { w.Group("Team", true, true); },
       "",
       false,
       "Version 1.2 (345) is ready for Team in the TestFlight app.",
       {},
       0,
       false},
      {"a team group without every build gets it",
       [](World& w) { w.Group("Team", true, false); },
       "",
       false,
       "Version 1.2 (345) is ready for Team in the TestFlight app.",
       {"Team"},
       0,
       false},
      {"an outside group nobody can join is left alone",
       [](World& w) { w.Group("Testers", false); },
       "",
       false,
       "Version 1.2 (345) is uploaded. Add testers to share it.",
       {},
       0,
       false},
      {"outside testers wait for the test information",
       [](World& w) {
         w.Group("Team", true, true);
         w.Group("Testers", false, false, {w.Tester("ann@example.com")});
       },
       "",
       false,
       "Version 1.2 (345) is ready for Team in the TestFlight app. Testers in Testers get it once you add the test "
       "information Apple needs: What your app does, Feedback email, Contact name, Contact email, Contact phone.",
       {},
       0,
       false},
      {"an approved build reaches outside testers at once",
       [](World& w) {
         w.TestInfo();
         w.Group("Testers", false, false, {}, true);
       },
       "APPROVED",
       false,
       "Testers in Testers can install it now.",
       {"Testers"},
       0,
       false},
      {"a build waiting for review is not sent again",
       [](World& w) {
         w.TestInfo();
         w.Group("Testers", false, false, {w.Tester("ann@example.com")});
       },
       "WAITING_FOR_REVIEW",
       false,
       "It\u2019s in Apple\u2019s beta review; testers in Testers get it once approved.",
       {"Testers"},
       0,
       true},
      {"a build in review is not sent again",
       [](World& w) {
         w.TestInfo();
         w.Group("Testers", false, false, {}, true);
       },
       "IN_REVIEW",
       false,
       "It\u2019s in Apple\u2019s beta review; testers in Testers get it once approved.",
       {"Testers"},
       0,
       true},
      {"a turned-down build is sent again",
       [](World& w) {
         w.TestInfo();
         w.Group("Testers", false, false, {}, true);
       },
       "REJECTED",
       false,
       "Sent to Apple\u2019s beta review; testers in Testers get it once approved (usually within a day).",
       {"Testers"},
       1,
       true},
      {"groups by id: team groups first, outside ones joined",
       [](World& w) {
         w.TestInfo();
         w.Group("Friends", false);
         w.Group("Family", false);
         w.Group("Team", true, true);
       },
       "",
       true,
       "Version 1.2 (345) is ready for Team in the TestFlight app. Sent to Apple\u2019s beta review; testers in "
       "Friends and Family get it once approved (usually within a day).",
       {"Friends", "Family"},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.seed(w);
    const std::string build = w.Build("345", "VALID", c.review);
    std::vector<std::string> ids;
    if (c.byID)
      for (const auto& g : w.store.BetaGroups()) ids.push_back(g.id);
    auto r = w.Share("345", ids);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), c.want);
    std::vector<std::string> got;
    for (const auto& g : w.store.BetaGroups())
      if (std::find(g.buildIds.begin(), g.buildIds.end(), build) != g.buildIds.end()) got.push_back(g.name);
    EXPECT_EQ(got, c.gotBuild);
    EXPECT_EQ(w.Sent("POST", "/v1/betaAppReviewSubmissions").size(), size_t(c.submissions));
    EXPECT_EQ(w.Pending("review|" + w.appID + "|345"), c.watching ? "watching" : "<none>");
    // Outside receivers get a "What to test" text when the build has none.
    bool outsideGot = false;
    for (const auto& g : w.store.BetaGroups())
      outsideGot = outsideGot ||
                   (!g.isInternalGroup && std::find(g.buildIds.begin(), g.buildIds.end(), build) != g.buildIds.end());
    if (outsideGot) {
      auto locs = w.store.BetaBuildLocalizations();
      ASSERT_EQ(locs.size(), 1u);
      EXPECT_EQ(locs[0].whatsNew, "Try the new build and send feedback from the TestFlight app.");
    }
  }
}

TEST(Share, AnswersOfAppStoreConnectAndTheRequest) {
  struct Case {
    std::string name;
    std::function<void(World&)> seed;
    std::string number;
    std::vector<std::string> groupIDs;
    std::string whatsNew;
    std::string wantDetail, wantError;
  } cases[] = {
      {"409 to giving a group the build counts as given",
       [](World& w) {
         w.Build("345");
         const std::string g = w.Group("Team", true);
         w.store.Server().Script("POST", "/api/v1/betaGroups/" + g + "/relationships/builds",
                                 {testsupport::StandIn::Reply::JSON(409, R"({"errors":[{"status":"409"}]})")});
       },
       "345",
       {},
       "",
       "Version 1.2 (345) is ready for Team in the TestFlight app.",
       ""},
      {"409 to the review submission counts as sent",
       [](World& w) {
         w.Build("345");
         w.TestInfo();
         w.Group("Testers", false, false, {}, true);
         w.store.Server().Script("POST", "/api/v1/betaAppReviewSubmissions",
                                 {testsupport::StandIn::Reply::JSON(409, R"({"errors":[{"status":"409"}]})")});
       },
       "345",
       {},
       "",
       "Sent to Apple\u2019s beta review; testers in Testers get it once approved (usually within a day).",
       ""},
      {"another refusal of the submission is the error",
       [](World& w) {
         w.Build("345");
         w.TestInfo();
         w.Group("Testers", false, false, {}, true);
         w.store.Server().Script(
             "POST", "/api/v1/betaAppReviewSubmissions",
             {testsupport::StandIn::Reply::JSON(
                 422,
                 R"({"errors":[{"status":"422","title":"Bad","detail":"The build is missing export compliance."}]})")});
       },
       "345",
       {},
       "",
       "",
       "send to Apple\u2019s beta review: "},
      {"a group that is gone",
       [](World& w) { w.Build("345"); },
       "345",
       {"gone-group"},
       "",
       "",
       "That group isn\u2019t on this app anymore. Pull to refresh."},
      {"a build Apple couldn't process",
       [](World& w) { w.Build("345", "INVALID"); },
       "345",
       {},
       "",
       "",
       "Apple couldn\u2019t process build 345. Upload a new build."},
      {"no build at all", [](World&) {}, "", {}, "", "", "No builds uploaded yet."},
      {"without a marketing version the build goes by its number",
       [](World& w) {
         Store::AscBuild b;
         b.appId = w.appID;
         b.version = "77";
         b.uploadedDate = "2026-12-30T10:00:00Z";
         w.store.AddBuild(b);
         w.Group("Team", true, true);
       },
       "",
       {},
       "",
       "Build 77 is ready for Team in the TestFlight app.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.seed(w);
    auto r = w.Share(c.number, c.groupIDs, c.whatsNew);
    EXPECT_EQ(r.detail(), c.wantDetail);
    if (c.wantError.empty()) {
      EXPECT_EQ(r.error(), "");
    } else {
      EXPECT_TRUE(base::HasPrefix(r.error(), c.wantError)) << r.error();
    }
  }
}

TEST(Share, WhatToTestIsWrittenAndCleared) {
  World w;
  const std::string build = w.Build("345");
  w.Group("Team", true, true);
  // A text on sharing makes the build's en-US localization.
  auto r = w.Share("345", {}, "  Try the new sync.  ");
  EXPECT_EQ(r.error(), "");
  auto locs = w.store.BetaBuildLocalizations();
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].buildId, build);
  EXPECT_EQ(locs[0].locale, "en-US");
  EXPECT_EQ(locs[0].whatsNew, "Try the new sync.");
  // The same text again writes nothing.
  w.store.Server().ClearRequests();
  w.Share("345", {}, "Try the new sync.");
  EXPECT_TRUE(w.Sent("PATCH", "/v1/betaBuildLocalizations").empty());
  EXPECT_TRUE(w.Sent("POST", "/v1/betaBuildLocalizations").empty());

  // Only the text: an empty one clears it, whatever the build's state.
  v1::PublishTestFlight only = w.Req();
  only.mutable_share_build()->set_build_number("345");
  only.mutable_share_build()->set_whats_new_only(true);
  auto saved = w.m->TestFlight(only);
  EXPECT_EQ(saved.detail(), "Saved What to test.");
  EXPECT_EQ(saved.error(), "");
  locs = w.store.BetaBuildLocalizations();
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].whatsNew, "");
  EXPECT_EQ(w.Sent("PATCH", "/v1/betaBuildLocalizations/" + locs[0].id).size(), 1u);
}

// ---------------------------------------------------------------------------
// The background waits.

constexpr const char* kWaitText =
    "Quenlor shares build 346 with your testers as soon as Apple finishes processing it (usually 10\u201330 minutes). "
    "You\u2019ll get a notification.";

TEST(ShareWait, AProcessingBuildIsSharedOnceAppleIsDone) {
  World w;
  w.Build("345");
  const std::string build = w.Build("346", "PROCESSING");
  w.store.EditBuild(build, [](Store::AscBuild& b) { b.processingListings = 3; });
  const std::string team = w.Group("Team", true);

  // Without a number the newest build is waited for, and named.
  auto first = w.Share("");
  EXPECT_EQ(first.error(), "");
  EXPECT_EQ(first.detail(), kWaitText);
  ASSERT_TRUE(w.waits.WaitBlocked());
  EXPECT_EQ(w.Pending(w.appID + "|346"), "waiting");
  // A second request while the wait runs answers the same and starts none.
  auto second = w.Share("346");
  EXPECT_EQ(second.detail(), kWaitText);
  // The overview shows the note on the build.
  auto overview = w.m->TestFlight(w.Req());
  ASSERT_GE(overview.builds_size(), 1) << overview.ShortDebugString();
  EXPECT_EQ(overview.builds(0).build_number(), "346");
  EXPECT_EQ(overview.builds(0).pending(), "waiting");
  EXPECT_EQ(overview.builds(1).pending(), "");

  w.RunFree();
  EXPECT_EQ(w.Notes(),
            std::vector<std::string>{
                "Quill: Version 1.2 (346) is ready | Version 1.2 (346) is ready for Team in the TestFlight app."});
  EXPECT_EQ(w.Pending(w.appID + "|346"), "<none>");
  auto g = w.store.BetaGroup(team);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->buildIds, std::vector<std::string>{build});
  EXPECT_EQ(w.Sent("POST", "/relationships/builds").size(), 1u);
  for (auto d : w.waits.Seen()) EXPECT_EQ(d, 30s);
}

TEST(ShareWait, WaysAWaitEndsWithoutSharing) {
  struct Case {
    std::string name;
    std::function<void(World&, const std::string& build)> seed;
    std::string number;
    std::vector<std::string> groupIDs;
    std::function<void(World&, const std::string& build, std::chrono::milliseconds)> onSleep;
    std::string note;
    std::vector<std::string> notes;
    size_t waits = 0;  ///< when checked
  } cases[] = {
      {"Apple couldn't process it",
       [](World&, const std::string&) {},
       "346",
       {},
       [](World& w, const std::string& b, std::chrono::milliseconds) {
         w.store.EditBuild(b, [](Store::AscBuild& x) { x.processingState = "INVALID"; });
       },
       "error: Apple couldn\u2019t process this build.",
       {"Quill: build 346 failed | Apple couldn\u2019t process it. Upload a new build."},
       1},
      {"the share fails",
       [](World&, const std::string&) {},
       "346",
       {"gone-group"},
       [](World& w, const std::string& b, std::chrono::milliseconds) {
         w.store.EditBuild(b, [](Store::AscBuild& x) { x.processingState = "VALID"; });
       },
       "error: That group isn\u2019t on this app anymore. Pull to refresh.",
       {"Quill: couldn\u2019t share build 346 | That group isn\u2019t on this app anymore. Pull to refresh."},
       1},
      {"a build that never shows up",
       [](World&, const std::string&) {},
       "999",
       {},
       [](World& w, const std::string&, std::chrono::milliseconds d) {
         w.waits.Advance(std::chrono::duration_cast<std::chrono::seconds>(d));
       },
       "error: Apple is still processing this build. Share it from Testers once it\u2019s ready.",
       {},
       180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string build = w.Build("346", "PROCESSING");
    c.seed(w, build);
    auto r = w.Share(c.number, c.groupIDs);
    std::string want = kWaitText;
    want.replace(want.find("346"), 3, c.number);
    EXPECT_EQ(r.detail(), want);
    w.RunFree([&](std::chrono::milliseconds d) { c.onSleep(w, build, d); });
    EXPECT_EQ(w.Pending(w.appID + "|" + c.number), c.note);
    EXPECT_EQ(w.Notes(), c.notes);
    if (c.waits) {
      EXPECT_EQ(w.waits.Seen().size(), c.waits);
    }
    // The overview shows the note on a listed build.
    if (c.number == "346") {
      auto overview = w.m->TestFlight(w.Req());
      ASSERT_EQ(overview.builds_size(), 1) << overview.ShortDebugString();
      EXPECT_EQ(overview.builds(0).pending(), c.note);
    }
  }
}

TEST(ShareWait, ALaterWaitReplacesAnErrorNote) {
  World w;
  w.Build("346", "PROCESSING");
  w.Group("Team", true);
  setPending(w.s(), w.appID + "|346",
             "error: Apple is still processing this build. Share it from Testers once it\u2019s ready.");
  EXPECT_EQ(w.Share("346").detail(), kWaitText);
  EXPECT_EQ(w.Pending(w.appID + "|346"), "waiting");
  ASSERT_TRUE(w.waits.WaitBlocked());
}

TEST(ReviewWatch, ReportsTheReviewOnce) {
  struct Case {
    std::string state;
    std::string note;
  } cases[] = {
      {"APPROVED", "Quill: Version 1.2 (345) approved | Outside testers can install it now."},
      {"REJECTED",
       "Quill: beta review turned down Version 1.2 (345) | Apple emailed the reason. Fix it and send a new build."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    World w;
    w.TestInfo();
    w.Group("Testers", false, false, {}, true);
    const std::string build = w.Build("345");
    auto r = w.Share("345");
    EXPECT_EQ(r.detail(),
              "Sent to Apple\u2019s beta review; testers in Testers get it once approved (usually within a day).");
    ASSERT_TRUE(w.waits.WaitBlocked());
    // A second watch of the same build does not start.
    auto cred = w.s().apple();
    ASSERT_TRUE(cred);
    watchBetaReview(w.s(), *cred, w.appID, "Quill", "345");
    int polls = 0;
    w.RunFree([&](std::chrono::milliseconds) {
      if (++polls == 2) w.store.EditBuild(build, [&](Store::AscBuild& b) { b.betaReviewState = c.state; });
    });
    EXPECT_EQ(w.Notes(), std::vector<std::string>{c.note});
    EXPECT_EQ(w.Pending("review|" + w.appID + "|345"), "<none>");
    for (auto d : w.waits.Seen()) EXPECT_EQ(d, 10min);
  }
}

TEST(ReviewWatch, EndsSilentlyAfterThreeDays) {
  World w;
  w.Build("345", "VALID", "WAITING_FOR_REVIEW");
  auto cred = w.s().apple();
  ASSERT_TRUE(cred);
  watchBetaReview(w.s(), *cred, w.appID, "Quill", "345");
  w.waits.AdvanceByLength();
  w.RunFree();
  EXPECT_EQ(w.waits.Seen().size(), 72u * 6);
  EXPECT_TRUE(w.Notes().empty());
  EXPECT_EQ(w.Pending("review|" + w.appID + "|345"), "<none>");
}

// ---------------------------------------------------------------------------
// The request's steps.

TEST(Request, AnswersBeforeTheApp) {
  struct Case {
    std::string name;
    bool key = true;
    std::function<void(v1::PublishTestFlight&)> edit;
    std::string want;  ///< the whole answer, as ShortDebugString
  } cases[] = {
      {"no bundle id", true, [](v1::PublishTestFlight& r) { r.set_bundle_id(""); },
       "error: \"Enter the app\u2019s ID first.\""},
      {"only white space", true, [](v1::PublishTestFlight& r) { r.set_bundle_id(" \t "); },
       "error: \"Enter the app\u2019s ID first.\""},
      {"options only needs no Apple account", false, [](v1::PublishTestFlight& r) { r.set_options_only(true); }, ""},
      {"no Apple account", false, [](v1::PublishTestFlight&) {}, "error: \"Connect your Apple account first.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (!c.key) w.Open(false);
    v1::PublishTestFlight req = w.Req();
    c.edit(req);
    auto r = w.m->TestFlight(req);
    v1::PublishTestFlightResult want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want)) << c.want;
    EXPECT_EQ(r.ShortDebugString(), want.ShortDebugString());
    EXPECT_TRUE(w.store.Server().RequestsTo("GET", "/api/v1/apps").empty());
  }
}

TEST(Request, TheProjectsOptionsComeWithoutAndWithTheAppleAccount) {
  World w;
  testsupport::TempDir projects;
  projects.Write("quill/Quill.xcodeproj/project.pbxproj",
                 std::string("PRODUCT_BUNDLE_IDENTIFIER = ") + kBundle + ";\n");
  projects.Write(std::string("quill/") + kOptionsFile, R"({"options":[{"name":"API_TOKEN","testflight":"t0k"}]})");
  w.m->SetProjectsRoot(projects.path());
  // With no operation they come beside the overview; options_only needs no
  // Apple account and asks App Store Connect nothing.
  auto full = w.m->TestFlight(w.Req());
  EXPECT_EQ(full.error(), "");
  ASSERT_EQ(full.project_options_size(), 1) << full.ShortDebugString();
  EXPECT_EQ(full.project_options(0).name(), "API_TOKEN");
  EXPECT_TRUE(full.has_build_options());
  ASSERT_TRUE(w.m->DeleteCredential(v1::PUBLISH_PROVIDER_APPLE));
  w.store.Server().ClearRequests();
  v1::PublishTestFlight only = w.Req();
  only.set_options_only(true);
  auto r = w.m->TestFlight(only);
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.project_options_size(), 1) << r.ShortDebugString();
  EXPECT_EQ(r.project_options(0).testflight(), "t0k");
  EXPECT_FALSE(r.has_build_options());
  EXPECT_TRUE(w.store.Server().Requests().empty());
}

TEST(Request, AKeyThatCantBeReadIsSaidPlainly) {
  World w;
  // A store file whose key is no key, as another version may have left it.
  {
    std::unique_lock l(w.s().mu);
    w.s().stored.Apple = std::make_shared<const AppleCred>(AppleCred{kIssuer, "TF7Q2M9PX4", "not a key", "", ""});
  }
  auto r = w.m->TestFlight(w.Req());
  EXPECT_EQ(r.error(), "The saved App Store Connect key can\u2019t be read. Connect your Apple account again.");
}

TEST(Request, TheAppListNeedsNoBundleID) {
  World w;
  w.store.AddApp({.name = "Atlas", .bundleId = "com.example.atlas"});
  v1::PublishTestFlight req;
  req.set_list_apps(true);
  auto r = w.m->TestFlight(req);
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.apps_size(), 2) << r.ShortDebugString();
  EXPECT_EQ(r.apps(0).name(), "Atlas");
  EXPECT_EQ(r.apps(1).bundle_id(), kBundle);
  EXPECT_FALSE(r.has_build_options());
  EXPECT_FALSE(r.app_exists());
}

TEST(Request, AnAppWithoutARecord) {
  World w;
  // No operation: the options and no error.
  v1::PublishTestFlight none;
  none.set_bundle_id("com.example.unmade");
  auto plain = w.m->TestFlight(none);
  EXPECT_EQ(plain.error(), "");
  EXPECT_FALSE(plain.app_exists());
  EXPECT_TRUE(plain.has_build_options());
  EXPECT_EQ(plain.builds_size(), 0);

  // Another operation is ignored.
  v1::PublishTestFlight add = none;
  add.mutable_add_tester()->set_email("ann@example.com");
  auto added = w.m->TestFlight(add);
  EXPECT_EQ(added.error(), "");
  EXPECT_EQ(added.detail(), "");
  EXPECT_FALSE(added.app_exists());
  EXPECT_FALSE(added.has_build_options());
  EXPECT_TRUE(w.Sent("POST", "/v1/betaTesters").empty());

  // A TestFlight upload without a signed-in Apple ID: where to make the record.
  v1::PublishTestFlight upload = none;
  upload.mutable_start_upload()->set_app_name("Unmade");
  auto r = w.m->TestFlight(upload);
  EXPECT_EQ(r.error(),
            "This app doesn\u2019t have a page in App Store Connect yet. On Publish \u2192 Apple, tap \u201cCreate its "
            "App Store Connect page with your Apple ID\u201d, or add it at 127.0.0.1 (Apps \u2192 +).");
  EXPECT_FALSE(r.app_exists());
  EXPECT_TRUE(w.store.AppleCreatedApps().empty());
}

TEST(Request, AnUploadMakesTheRecordThroughTheSignedInAppleID) {
  World w;
  w.store.AddAppleID("dev@example.com", "pw-1", {.teams = {Store::AppleTeam{.name = "Quill Labs"}}});
  v1::PublishAppleSignIn in;
  in.set_email("dev@example.com");
  in.set_password("pw-1");
  ASSERT_TRUE(w.m->AppleSignIn(in).signed_in());
  w.store.AddBundleId({.identifier = "com.example.unmade", .name = "Unmade"});

  v1::PublishTestFlight upload;
  upload.set_bundle_id("com.example.unmade");
  upload.mutable_start_upload()->set_app_name("Unmade");
  auto r = w.m->TestFlight(upload);
  auto made = w.store.AppleCreatedApps();
  ASSERT_EQ(made.size(), 1u) << r.ShortDebugString();
  EXPECT_EQ(made[0].bundleId, "com.example.unmade");
  EXPECT_EQ(made[0].name, "Unmade");
  EXPECT_TRUE(r.app_exists()) << r.ShortDebugString();
  EXPECT_EQ(r.error().find("doesn\u2019t have a page"), std::string::npos) << r.error();
}

TEST(Request, UploadOperationsAnswerWithoutAnOverview) {
  World w;
  w.Build("345");
  // A project of the app whose build runs here until it is stopped.
  testsupport::TempDir projects;
  projects.Write("quill/Quill.xcodeproj/project.pbxproj",
                 std::string("PRODUCT_BUNDLE_IDENTIFIER = ") + kBundle + ";\n");
  w.m->SetProjectsRoot(projects.path());
  const std::string started = projects.Join("started");
  w.s().localXcodeReady = [] { return true; };
  w.s().uploadCommand = [&](const appdetect::Info&, const AppleBuildOpts&) {
    return "echo building > " + shQuote(started) + "; exec sleep 600";
  };
  v1::PublishTestFlight start = w.Req();
  start.mutable_start_upload()->set_app_name("Quill");
  auto begun = w.m->TestFlight(start);
  ASSERT_EQ(begun.error(), "") << begun.ShortDebugString();
  EXPECT_TRUE(begun.app_exists());
  ASSERT_TRUE(begun.has_upload());
  EXPECT_EQ(begun.upload().state(), "building");
  EXPECT_EQ(begun.builds_size(), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(started); }, 20s));
  const std::string number = uploadSnapshot(w.s(), kBundle).value_or(v1::TestFlightUpload()).build_number();
  EXPECT_FALSE(number.empty());

  // cancel_upload is a request by its presence: false stops the build too,
  // and a second one finds none. Neither loads the overview.
  struct Case {
    bool value;
    std::string detail, error, state;
  } cases[] = {
      {false, "Stopped build " + number + ".", "", "stopped"},
      {true, "", "No build is running.", "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    v1::PublishTestFlight cancel = w.Req();
    cancel.set_cancel_upload(c.value);
    w.store.Server().ClearRequests();
    auto r = w.m->TestFlight(cancel);
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(r.app_exists());
    EXPECT_EQ(r.upload().state(), c.state);
    EXPECT_EQ(r.builds_size(), 0);
    EXPECT_FALSE(r.has_build_options());
    EXPECT_TRUE(w.Sent("GET", "/v1/builds").empty());
    EXPECT_TRUE(w.Sent("GET", "/betaGroups").empty());
  }
  // dismiss_upload false dismisses, once the stopped run has ended: no
  // text, and no job left to show.
  w.s().tasks.JoinAll();
  v1::PublishTestFlight dismiss = w.Req();
  dismiss.set_dismiss_upload(false);
  auto d = w.m->TestFlight(dismiss);
  EXPECT_EQ(d.error(), "");
  EXPECT_EQ(d.detail(), "");
  EXPECT_EQ(d.builds_size(), 0);
  EXPECT_FALSE(d.has_upload()) << d.ShortDebugString();
}

TEST(Request, SwitchesAndOperationsThatGiveTheOverview) {
  struct Case {
    std::string name;
    std::function<void(v1::PublishTestFlight&)> edit;
    bool buildOptions;
  } cases[] = {
      {"no operation", [](v1::PublishTestFlight&) {}, true},
      {"an empty crash log id", [](v1::PublishTestFlight& r) { r.set_crash_log_id(""); }, true},
      {"list_iphones false", [](v1::PublishTestFlight& r) { r.set_list_iphones(false); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.Build("345");
    w.Group("Team", true, true);
    v1::PublishTestFlight req = w.Req();
    c.edit(req);
    auto r = w.m->TestFlight(req);
    EXPECT_EQ(r.error(), "");
    EXPECT_TRUE(r.app_exists());
    EXPECT_EQ(r.has_build_options(), c.buildOptions);
    ASSERT_EQ(r.builds_size(), 1) << r.ShortDebugString();
    ASSERT_EQ(r.groups_size(), 1);
    EXPECT_EQ(w.Sent("GET", "/v1/users").size(), 1u);
  }

  // groups_only: groups and builds, nothing more.
  World w;
  w.Build("345");
  w.Group("Team", true, true);
  v1::PublishTestFlight req = w.Req();
  req.set_groups_only(true);
  auto r = w.m->TestFlight(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.builds_size(), 1);
  EXPECT_EQ(r.groups_size(), 1);
  EXPECT_FALSE(r.has_build_options());
  EXPECT_TRUE(w.Sent("GET", "/v1/users").empty());
  EXPECT_TRUE(w.Sent("GET", "/metrics/betaBuildUsages").empty());
}

TEST(Request, AFailingOperationIsReportedOverAFailingOverview) {
  World w;
  const std::string tester = w.Tester("ann@example.com");
  w.store.Server().Script("DELETE", "/api/v1/betaTesters/" + tester + "/relationships/apps",
                          {testsupport::StandIn::Reply::JSON(
                              500, R"({"errors":[{"status":"500","title":"Error","detail":"The tester stays."}]})")});
  w.store.Server().Script("GET", "/api/v1/apps/" + w.appID + "/betaGroups",
                          {testsupport::StandIn::Reply::JSON(
                              500, R"({"errors":[{"status":"500","title":"Error","detail":"No groups today."}]})")});
  v1::PublishTestFlight req = w.Req();
  req.set_remove_tester_id(tester);
  auto r = w.m->TestFlight(req);
  EXPECT_NE(r.error().find("The tester stays."), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("No groups today."), std::string::npos) << r.error();

  // A failing overview after a good operation is reported.
  w.store.Server().Script("GET", "/api/v1/apps/" + w.appID + "/betaGroups",
                          {testsupport::StandIn::Reply::JSON(
                              500, R"({"errors":[{"status":"500","title":"Error","detail":"No groups today."}]})")});
  auto plain = w.m->TestFlight(w.Req());
  EXPECT_NE(plain.error().find("No groups today."), std::string::npos) << plain.error();
  EXPECT_TRUE(plain.app_exists());
}

// ---------------------------------------------------------------------------
// The overview.

TEST(Overview, BuildsGroupsTestersTeamAndTestInformation) {
  World w;
  // Builds, oldest first: a processed one with usage, one in processing
  // (usage seeded but not read) and an expired one.
  const std::string old = w.Build("340");
  w.store.EditBuild(old, [](Store::AscBuild& b) { b.usage = {{.crashCount = 1, .installCount = 9}}; });
  const std::string valid = w.Build("345");
  w.store.EditBuild(valid, [](Store::AscBuild& b) {
    b.usage = {{.crashCount = 1, .installCount = 3, .sessionCount = 10, .feedbackCount = 2, .inviteCount = 4},
               {.crashCount = 2, .installCount = 1, .sessionCount = 5, .feedbackCount = 0, .inviteCount = 1}};
  });
  const std::string processing = w.Build("346", "PROCESSING");
  w.store.EditBuild(processing, [](Store::AscBuild& b) { b.usage = {{.installCount = 50}}; });

  const std::string ann = w.Tester("ann@example.com", "Ann", "Lee");
  const std::string bob = w.Tester("bob@example.com", "Bob", "");
  w.store.AddUser({.username = "zed@example.com", .firstName = "Zed", .lastName = "Ray"});
  w.store.AddUser({.username = "Ann@Example.com", .firstName = "Ann", .lastName = "Lee"});
  // Outside "Beta" (with a link and a stored limit that is off), team "Core"
  // with every build; Ann is in both.
  Store::AscBetaGroup beta;
  beta.appId = w.appID;
  beta.name = "Beta";
  beta.publicLinkEnabled = true;
  beta.publicLinkLimit = 25;
  beta.publicLinkLimitEnabled = false;
  beta.testerIds = {bob, ann};
  beta.buildIds = {processing};
  const std::string betaID = w.store.AddBetaGroup(beta);
  const std::string core = w.Group("Core", true, true, {ann});
  w.store.AddBetaAppLocalization({.appId = w.appID, .feedbackEmail = "beta@example.com"});

  auto r = w.m->TestFlight(w.Req());
  ASSERT_EQ(r.error(), "");
  ASSERT_EQ(r.builds_size(), 3) << r.ShortDebugString();
  // Newest first; the processing build has no usage and no all-builds group.
  EXPECT_EQ(r.builds(0).build_number(), "346");
  EXPECT_EQ(r.builds(0).installs(), 0);
  EXPECT_EQ(Ids(r.builds(0).group_ids()), std::vector<std::string>{betaID});
  EXPECT_TRUE(r.builds(0).outside());
  EXPECT_EQ(r.builds(1).build_number(), "345");
  EXPECT_EQ(r.builds(1).installs(), 4);
  EXPECT_EQ(r.builds(1).sessions(), 15);
  EXPECT_EQ(r.builds(1).crashes(), 3);
  EXPECT_EQ(r.builds(1).feedback(), 2);
  EXPECT_EQ(r.builds(1).invites(), 5);
  EXPECT_EQ(Ids(r.builds(1).group_ids()), std::vector<std::string>{core});
  EXPECT_FALSE(r.builds(1).outside());
  EXPECT_EQ(r.builds(2).installs(), 9);
  EXPECT_EQ(w.Sent("GET", "/metrics/betaBuildUsages").size(), 2u);

  // Groups: team first; testers once each, with both groups in that order.
  ASSERT_EQ(r.groups_size(), 2);
  EXPECT_EQ(r.groups(0).name(), "Core");
  EXPECT_TRUE(r.groups(0).team());
  EXPECT_TRUE(r.groups(0).all_builds());
  EXPECT_EQ(r.groups(0).testers(), 1);
  EXPECT_EQ(r.groups(1).name(), "Beta");
  EXPECT_EQ(r.groups(1).testers(), 2);
  EXPECT_TRUE(r.groups(1).public_link_enabled());
  ASSERT_EQ(r.testers_size(), 2);
  EXPECT_EQ(r.testers(0).email(), "ann@example.com");
  EXPECT_EQ(r.testers(0).name(), "Ann Lee");
  EXPECT_TRUE(r.testers(0).team());
  EXPECT_EQ(Ids(r.testers(0).group_ids()), (std::vector<std::string>{core, betaID}));
  EXPECT_EQ(r.testers(1).name(), "Bob");
  EXPECT_FALSE(r.testers(1).team());
  EXPECT_EQ(Ids(r.testers(1).group_ids()), std::vector<std::string>{betaID});

  // The public link of the outside group, its limit off.
  EXPECT_TRUE(r.public_link_enabled());
  EXPECT_FALSE(r.public_link().empty());
  EXPECT_EQ(r.public_link_limit(), 0);

  // The team: members who test first.
  ASSERT_EQ(r.team_size(), 2);
  EXPECT_EQ(r.team(0).name(), "Ann Lee");
  EXPECT_TRUE(r.team(0).testing());
  EXPECT_EQ(r.team(1).name(), "Zed Ray");
  EXPECT_FALSE(r.team(1).testing());

  EXPECT_EQ(r.test_info().feedback_email(), "beta@example.com");
  EXPECT_EQ(Ids(r.test_info_missing()),
            (std::vector<std::string>{"What your app does", "Contact name", "Contact email", "Contact phone"}));

  // With the limit on, it is reported.
  World w2;
  Store::AscBetaGroup limited;
  limited.appId = w2.appID;
  limited.name = "Beta";
  limited.publicLinkEnabled = true;
  limited.publicLinkLimit = 25;
  limited.publicLinkLimitEnabled = true;
  w2.store.AddBetaGroup(limited);
  auto r2 = w2.m->TestFlight(w2.Req());
  EXPECT_EQ(r2.error(), "");
  EXPECT_TRUE(r2.public_link_enabled());
  EXPECT_EQ(r2.public_link_limit(), 25);
}

}  // namespace
}  // namespace quenlor::publish
