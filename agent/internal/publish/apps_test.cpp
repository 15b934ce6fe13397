// Watched apps, review status, rollouts and the review watcher, against the
// stores' stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/review_fixture.h"

namespace quenlor::publish {
namespace {

using v1::PUBLISH_PROVIDER_APPLE;
using v1::PUBLISH_PROVIDER_GOOGLE;

v1::PublishApp App(v1::PublishProvider provider, std::string id, std::string label, bool watch,
                   std::string project = "") {
  v1::PublishApp a;
  a.set_provider(provider);
  a.set_app_id(std::move(id));
  a.set_label(std::move(label));
  a.set_watch(watch);
  a.set_project_path(std::move(project));
  return a;
}

std::vector<std::string> Described(const v1::PublishAppListResult& list) {
  std::vector<std::string> out;
  for (const auto& a : list.apps()) {
    out.push_back(std::to_string(a.provider()) + "|" + a.app_id() + "|" + a.project_path() + "|" + a.label() + "|" +
                  (a.watch() ? "watch" : "-"));
  }
  return out;
}

void ExpectInvalid(const base::Error& e, const std::string& text) {
  EXPECT_EQ(e.message(), text);
  EXPECT_TRUE(IsInvalidArg(e)) << e.message();
}

// ---- the apps list ----

TEST_F(ReviewTest, AddAppReplacesInPlaceKeepsOrderAndPersists) {
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_APPLE, "com.quenlor.notes", "Notes", false)));
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.notes", "", true)));
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_APPLE, "com.quenlor.timer", "Timer", true)));
  // The same pair again: the whole entry is the second call's, in the first call's place.
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_APPLE, "com.quenlor.notes", "Notes Pro", true, "/p/notes")));

  const std::vector<std::string> want = {
      "1|com.quenlor.notes|/p/notes|Notes Pro|watch",
      "2|com.quenlor.notes|||watch",
      "1|com.quenlor.timer||Timer|watch",
  };
  EXPECT_EQ(Described(m->ListApps()), want);
  // Saved at once: a Manager made afresh on the folder reads the same list.
  EXPECT_EQ(Described(MakeManager()->ListApps()), want);

  // The same id under the other provider is another app.
  ASSERT_TRUE(m->RemoveApp(PUBLISH_PROVIDER_APPLE, "com.quenlor.notes"));
  const std::vector<std::string> left = {"2|com.quenlor.notes|||watch", "1|com.quenlor.timer||Timer|watch"};
  EXPECT_EQ(Described(m->ListApps()), left);
  EXPECT_EQ(Described(MakeManager()->ListApps()), left);
}

TEST_F(ReviewTest, AddAppRefusesAnEmptyIdAndRemoveOfAMissingAppStillSaves) {
  auto added = m->AddApp(App(PUBLISH_PROVIDER_APPLE, "", "Nameless", true));
  ASSERT_FALSE(added);
  ExpectInvalid(added.error(), "app id is required");
  EXPECT_TRUE(m->ListApps().apps().empty());

  const auto file = dir.Join("publish-credentials.json");
  ASSERT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(m->RemoveApp(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.absent"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ReviewTest, WatchedAppsAndWatchApple) {
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_APPLE, "com.quenlor.a", "A", false)));
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.b", "B", true)));
  State& s = m->state();
  auto watched = watchedApps(s);
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].AppID, "com.quenlor.b");

  watchApple(s, "com.quenlor.a", "Renamed");  // turns the watch on, keeps the label
  watchApple(s, "com.quenlor.c", "C");        // appended, on watch
  EXPECT_EQ(Described(MakeManager()->ListApps()),
            (std::vector<std::string>{"1|com.quenlor.a||A|watch", "2|com.quenlor.b||B|watch",
                                      "1|com.quenlor.c||C|watch"}));
}

// ---- review status ----

TEST_F(ReviewTest, ReviewStatusAppleTakesTheVersionInWorkElseTheLiveOne) {
  ConnectApple();
  struct Case {
    const char* name;
    std::vector<Store::AscVersion> versions;  // in the service's order
    const char* state;
    const char* version;
    bool live;
    bool rejected;
    const char* detail;
  };
  const Case cases[] = {
      {"newer waiting over live",
       {Version("v1", "", "1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z"),
        Version("v2", "", "1.1", "WAITING_FOR_REVIEW", "2026-03-01T00:00:00Z")},
       "WAITING_FOR_REVIEW", "1.1", false, false, "Waiting for review"},
      {"only live",
       {Version("v1", "", "2.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z")},
       "READY_FOR_SALE", "2.0", true, false, "Live on the App Store"},
      {"distribution word shown as it is",
       {Version("v1", "", "3.0", "READY_FOR_DISTRIBUTION", "2026-01-01T00:00:00Z")},
       "READY_FOR_DISTRIBUTION", "3.0", true, false, "READY_FOR_DISTRIBUTION"},
      {"rejected newer one",
       {Version("v1", "", "1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z"),
        Version("v2", "", "1.1", "METADATA_REJECTED", "2026-02-01T00:00:00Z")},
       "METADATA_REJECTED", "1.1", false, true, "Rejected — action needed"},
      {"no version", {}, "NO_VERSION", "", false, false, "no App Store version yet"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app_id = "app" + std::to_string(++n);
    const std::string bundle = "com.quenlor.case" + std::to_string(n);
    AddAscApp(app_id, bundle);
    for (auto v : c.versions) {
      v.id = app_id + v.id;
      v.appId = app_id;
      store.AddVersion(v);
    }
    auto st = m->ReviewStatus(PUBLISH_PROVIDER_APPLE, bundle, "");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->state(), c.state);
    EXPECT_EQ(st->version(), c.version);
    EXPECT_EQ(st->live(), c.live);
    EXPECT_EQ(st->rejected(), c.rejected);
    EXPECT_EQ(st->detail(), c.detail);
  }

  auto missing = m->ReviewStatus(PUBLISH_PROVIDER_APPLE, "com.quenlor.nowhere", "");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->state(), "NOT_FOUND");
  EXPECT_EQ(missing->detail(), "no app record");
}

TEST_F(ReviewTest, ReviewStatusRefusals) {
  auto unknown = m->ReviewStatus(v1::PUBLISH_PROVIDER_UNSPECIFIED, "x", "");
  ASSERT_FALSE(unknown);
  ExpectInvalid(unknown.error(), "unknown provider");
  auto empty = m->ReviewStatus(PUBLISH_PROVIDER_APPLE, "", "");
  ASSERT_FALSE(empty);
  ExpectInvalid(empty.error(), "bundle id is required");
  auto nokey = m->ReviewStatus(PUBLISH_PROVIDER_APPLE, "com.quenlor.notes", "");
  ASSERT_FALSE(nokey);
  ExpectInvalid(nokey.error(), "no App Store Connect credential configured");
}

TEST_F(ReviewTest, ReviewStatusGoogleReadsProductionByDefault) {
  ConnectGoogle();
  store.AddPlayApp("com.quenlor.empty");
  store.AddPlayApp("com.quenlor.live");
  store.SetPlayTrack("com.quenlor.live", {"production", {Release("completed", {"41", "42"})}});
  store.SetPlayTrack("com.quenlor.live", {"beta", {Release("inProgress", {"43"})}});

  auto none = m->ReviewStatus(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.empty", "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->state(), "NO_RELEASE");
  EXPECT_EQ(none->version(), "0");
  EXPECT_FALSE(none->live());
  EXPECT_FALSE(none->rejected());
  EXPECT_EQ(none->detail(), "NO_RELEASE");
  EXPECT_FALSE(store.Server().RequestsTo("GET", "/androidpublisher/v3/applications/com.quenlor.empty/edits/*").empty());
  for (const auto& r : store.Server().RequestsTo("GET", "/androidpublisher/v3/applications/*")) {
    EXPECT_TRUE(r.path.ends_with("/tracks/production")) << r.path;
  }

  auto live = m->ReviewStatus(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.live", "");
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(live->state(), "completed");
  EXPECT_EQ(live->version(), "42");
  EXPECT_TRUE(live->live());
  EXPECT_EQ(live->detail(), "Rolled out to the track");

  auto beta = m->ReviewStatus(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.live", "beta");
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_EQ(beta->state(), "inProgress");
  EXPECT_EQ(beta->version(), "43");
  EXPECT_FALSE(beta->live());
  EXPECT_EQ(beta->detail(), "Staged rollout in progress");

  auto missing = m->ReviewStatus(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.nowhere", "");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->state(), "NOT_FOUND");
  EXPECT_FALSE(missing->detail().empty());
}

// ---- rollouts ----

TEST_F(ReviewTest, RolloutAppleChangesTheNewestVersionsPhasedRelease) {
  ConnectApple();
  AddAscApp("app1", "com.quenlor.notes");
  // The service lists the older version first; the newest is the one rolling out.
  store.AddVersion(Version("old", "app1", "1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z"));
  store.AddVersion(Version("new", "app1", "1.1", "READY_FOR_SALE", "2026-04-01T00:00:00Z"));
  store.AddPhasedRelease({"pr-old", "old", "COMPLETE", 7});
  store.AddPhasedRelease({"pr-new", "new", "ACTIVE", 2});

  const std::pair<const char*, const char*> actions[] = {
      {"halt", "PAUSED"}, {"resume", "ACTIVE"}, {"pause", "PAUSED"}, {"complete", "COMPLETE"}};
  for (const auto& [action, state] : actions) {
    SCOPED_TRACE(action);
    v1::PublishRollout req;
    req.set_provider(PUBLISH_PROVIDER_APPLE);
    req.set_app_id("com.quenlor.notes");
    req.set_action(action);
    auto r = m->Rollout(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->detail(), std::string("Phased release set to ") + state + ".");
    ASSERT_TRUE(store.PhasedReleaseOf("new"));
    EXPECT_EQ(store.PhasedReleaseOf("new")->phasedReleaseState, state);
    EXPECT_EQ(store.PhasedReleaseOf("old")->phasedReleaseState, "COMPLETE");
  }
  auto patches = store.Server().RequestsTo("PATCH", "/api/v1/appStoreVersionPhasedReleases/*");
  ASSERT_EQ(patches.size(), 4u);
  auto body = nlohmann::json::parse(patches[0].body, nullptr, false);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"data":{"type":"appStoreVersionPhasedReleases","id":"pr-new",
                                             "attributes":{"phasedReleaseState":"PAUSED"}}})"));
}

TEST_F(ReviewTest, RolloutAppleRefusals) {
  v1::PublishRollout req;
  req.set_provider(PUBLISH_PROVIDER_APPLE);
  req.set_app_id("com.quenlor.notes");
  // The action is looked at before anything else, even the key.
  for (const char* bad : {"", "update", "Pause"}) {
    req.set_action(bad);
    auto r = m->Rollout(req);
    ASSERT_FALSE(r);
    ExpectInvalid(r.error(), "action must be pause, resume, or complete");
  }
  req.set_action("pause");
  auto nokey = m->Rollout(req);
  ASSERT_FALSE(nokey);
  ExpectInvalid(nokey.error(), "no App Store Connect credential configured");

  ConnectApple();
  auto noapp = m->Rollout(req);
  ASSERT_FALSE(noapp);
  ExpectInvalid(noapp.error(), "no app record for com.quenlor.notes");

  AddAscApp("app1", "com.quenlor.notes");
  auto noversion = m->Rollout(req);
  ASSERT_FALSE(noversion);
  EXPECT_EQ(noversion.error().message(), "no App Store version");
  EXPECT_FALSE(IsInvalidArg(noversion.error()));

  store.AddVersion(Version("v1", "app1", "1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z"));
  auto nophased = m->Rollout(req);
  ASSERT_FALSE(nophased);
  EXPECT_EQ(nophased.error().message(), "no phased release is active for this version");

  req.set_provider(v1::PUBLISH_PROVIDER_UNSPECIFIED);
  auto unknown = m->Rollout(req);
  ASSERT_FALSE(unknown);
  ExpectInvalid(unknown.error(), "unknown provider");
}

class GoogleRolloutTest : public ReviewTest {
 protected:
  void SetUp() override {
    ConnectGoogle();
    store.AddPlayApp("com.quenlor.notes");
    store.SetPlayTrack("com.quenlor.notes",
                       {"production", {Release("completed", {"7"}), Release("inProgress", {"12", "9"})}});
  }
  base::Result<v1::PublishRolloutResult> Roll(std::string action, double fraction, std::string track = "") {
    v1::PublishRollout req;
    req.set_provider(PUBLISH_PROVIDER_GOOGLE);
    req.set_app_id("com.quenlor.notes");
    req.set_track(std::move(track));
    req.set_action(std::move(action));
    req.set_fraction(fraction);
    return m->Rollout(req);
  }
};

TEST_F(GoogleRolloutTest, ActionsSetOneReleaseOfTheLargestCode) {
  struct Case {
    const char* action;
    double fraction;
    const char* status;
    std::optional<double> userFraction;
    const char* detail;
  };
  const Case cases[] = {
      {"update", 0.3, "inProgress", 0.3, "Rollout updated on the production track (version 12)."},
      {"halt", 0, "halted", std::nullopt, "Rollout halted on the production track (version 12)."},
      {"complete", 0, "completed", std::nullopt, "Rollout completed on the production track (version 12)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = Roll(c.action, c.fraction);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->detail(), c.detail);
    auto track = store.PlayTrackOf("com.quenlor.notes", "production");
    ASSERT_TRUE(track);
    ASSERT_EQ(track->releases.size(), 1u);
    EXPECT_EQ(track->releases[0].status, c.status);
    EXPECT_EQ(track->releases[0].versionCodes, std::vector<std::string>{"12"});
    EXPECT_EQ(track->releases[0].userFraction, c.userFraction);
    ASSERT_FALSE(store.PlayEdits().empty());
    EXPECT_TRUE(store.PlayEdits().back().committed);
  }
}

TEST_F(GoogleRolloutTest, BadFractionsAndActionsAreRefusedAfterTheTrackRead) {
  for (double f : {0.0, 1.0, -0.25, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(f);
    auto r = Roll("update", f);
    ASSERT_FALSE(r);
    ExpectInvalid(r.error(), "fraction must be between 0 and 1 for update");
  }
  auto bad = Roll("promote", 0.5);
  ASSERT_FALSE(bad);
  ExpectInvalid(bad.error(), "action must be update, halt, or complete");
  // Nothing changed and nothing was committed; the edits stay open.
  EXPECT_EQ(store.PlayTrackOf("com.quenlor.notes", "production")->releases.size(), 2u);
  for (const auto& e : store.PlayEdits()) {
    EXPECT_FALSE(e.committed);
    EXPECT_FALSE(e.deleted);
  }

  // The action is looked at only once the track was read: on a track
  // without a release the missing release is the answer.
  auto empty = Roll("promote", 0.5, "beta");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no release on the beta track to adjust");
  EXPECT_FALSE(IsInvalidArg(empty.error()));
}

TEST_F(GoogleRolloutTest, TracksAndPackagesTravelAsOnePathSegment) {
  store.Server().ClearRequests();
  (void)Roll("halt", 0, "closed/qa");
  v1::PublishSubmit submit;
  submit.set_provider(PUBLISH_PROVIDER_GOOGLE);
  submit.set_app_id("com.quenlor.notes/../other");
  submit.set_rollout_fraction(1);
  (void)m->Submit(submit);
  std::vector<std::string> targets;
  for (const auto& r : store.Server().Requests()) {
    if (r.path.starts_with("/androidpublisher/")) targets.push_back(r.target);
  }
  ASSERT_GE(targets.size(), 3u);  // the rollout's edit and track read, the submission's edit
  EXPECT_NE(std::find_if(targets.begin(), targets.end(),
                         [](const std::string& t) { return t.ends_with("/tracks/closed%2Fqa"); }),
            targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      "/androidpublisher/v3/applications/com.quenlor.notes%2F..%2Fother/edits"),
            targets.end());
  for (const auto& t : targets) {
    EXPECT_EQ(t.find("closed/qa"), std::string::npos) << t;
    EXPECT_EQ(t.find("/../"), std::string::npos) << t;
  }
}

TEST_F(ReviewTest, RolloutGoogleRefusalsBeforeTheStore) {
  v1::PublishRollout req;
  req.set_provider(PUBLISH_PROVIDER_GOOGLE);
  req.set_action("halt");
  auto empty = m->Rollout(req);
  ASSERT_FALSE(empty);
  ExpectInvalid(empty.error(), "package name is required");
  req.set_app_id("com.quenlor.notes");
  auto nokey = m->Rollout(req);
  ASSERT_FALSE(nokey);
  ExpectInvalid(nokey.error(), "no Google Play credential configured");
}

// ---- notices ----

TEST(AppleNotice, TitlesAndBodies) {
  struct Case {
    const char* state;
    const char* version;
    const char* title;
    const char* body;
  };
  const Case cases[] = {
      {"WAITING_FOR_REVIEW", "1.2", "Notes 1.2 is waiting for App Review", "Apple usually reviews within a day or two."},
      {"IN_REVIEW", "1.2", "Notes 1.2 is in review", "Apple is looking at it now."},
      {"PENDING_APPLE_RELEASE", "1.2", "Notes 1.2 was approved", "It goes on the App Store on the date you picked."},
      {"PENDING_DEVELOPER_RELEASE", "1.2", "Notes 1.2 was approved", "Open Publish → Apple → App Store to release it."},
      {"READY_FOR_DISTRIBUTION", "1.2", "Notes 1.2 is on the App Store", "People can download it now."},
      {"INVALID_BINARY", "1.2", "Notes 1.2 needs changes",
       "App Review sent it back. Open Publish → Apple → App Store to see why."},
      {"DEVELOPER_REJECTED", "1.2", "Notes 1.2: Rejected — action needed", ""},
      {"NO_VERSION", "", "Notes: no App Store version yet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    v1::PublishReviewStatusResult st;
    st.set_state(c.state);
    st.set_version(c.version);
    st.set_detail(c.state == std::string("NO_VERSION") ? "no App Store version yet" : humanizeState(c.state));
    auto [title, body] = appleNotice("Notes", st);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

// ---- the watcher ----

// The watcher's ticks, given one at a time by the test. Look() lets one
// look happen and returns once the watcher is back waiting for the next.
class Ticks {
 public:
  bool Wait(const base::Stop& stop) {
    auto wake = stop.OnRaise([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(l, [&] { return stop.Raised() || granted_ > used_; });
    if (stop.Raised()) return false;
    ++used_;
    return true;
  }
  /// False when the watcher did not come back within the deadline.
  bool Look() {
    std::unique_lock l(mu_);
    ++granted_;
    cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return waits_ > granted_; });
  }
  int Waits() {
    std::lock_guard l(mu_);
    return waits_;
  }
  /// True once the watcher waits for a tick after `waits` earlier waits.
  bool WaitingAfter(int waits) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return waits_ > waits; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0, granted_ = 0, used_ = 0;
};

class WatchTest : public ReviewTest {
 protected:
  WatchTest() {
    Deps d = MakeDeps();
    d.watchTick = [this](const base::Stop& s) { return ticks.Wait(s); };
    m = std::make_unique<Manager>(std::move(d));
  }
  ~WatchTest() override {
    stop.Raise();
    if (watcher.joinable()) watcher.join();
  }
  /// Runs the watcher until `until` or the Manager's stop is raised.
  void Start(const base::Stop& until) {
    const int before = ticks.Waits();
    watcher = std::thread([this, until] {
      m->Watch(until, [this](const std::string& title, const std::string& body) {
        std::lock_guard l(mu);
        notices.emplace_back(title, body);
      });
    });
    ASSERT_TRUE(ticks.WaitingAfter(before));
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard l(mu);
    return std::exchange(notices, {});
  }

  Ticks ticks;
  std::thread watcher;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notices;
};

TEST_F(WatchTest, AnnouncesChangesAfterTheFirstLook) {
  ConnectApple();
  ConnectGoogle();
  // One id under both stores: two apps, two memories.
  AddAscApp("app1", "com.quenlor.notes");
  store.AddVersion(Version("v1", "app1", "1.1", "PREPARE_FOR_SUBMISSION", "2026-01-01T00:00:00Z"));
  store.AddPlayApp("com.quenlor.notes");
  store.SetPlayTrack("com.quenlor.notes", {"production", {Release("inProgress", {"5"})}});
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_APPLE, "com.quenlor.notes", "Notes", true)));
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.notes", "", true)));
  // Not watched: never looked at.
  ASSERT_TRUE(m->AddApp(App(PUBLISH_PROVIDER_GOOGLE, "com.quenlor.quiet", "Quiet", false)));
  Start(stop);
  EXPECT_TRUE(Take().empty()) << "nothing before the first tick";

  ASSERT_TRUE(ticks.Look());
  EXPECT_TRUE(Take().empty()) << "the first look only records";

  store.AddVersion(Version("v2", "app1", "1.2", "WAITING_FOR_REVIEW", "2026-02-01T00:00:00Z"));
  store.SetPlayTrack("com.quenlor.notes", {"production", {Release("completed", {"5"})}});
  ASSERT_TRUE(ticks.Look());
  using Notices = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Take(), (Notices{{"Notes 1.2 is waiting for App Review", "Apple usually reviews within a day or two."},
                             {"com.quenlor.notes — completed", "Rolled out to the track"}}));

  ASSERT_TRUE(ticks.Look());
  EXPECT_TRUE(Take().empty()) << "no change, no notice";

  // A look whose reads fail says nothing and forgets nothing: the change
  // made meanwhile is announced by the next look that reads it.
  store.Server().Script("GET", "/api/v1/apps", {testsupport::StandIn::Reply::JSON(500, R"({"errors":[]})")});
  store.Server().Script("POST", "/androidpublisher/v3/applications/com.quenlor.notes/edits",
                        {testsupport::StandIn::Reply::JSON(503, R"({"error":{"message":"busy"}})")});
  store.SetPlayTrack("com.quenlor.notes", {"production", {Release("halted", {"5"})}});
  ASSERT_TRUE(ticks.Look());
  EXPECT_TRUE(Take().empty());
  ASSERT_TRUE(ticks.Look());
  EXPECT_EQ(Take(), (Notices{{"com.quenlor.notes — halted", "Rollout halted"}}));
  for (const auto& r : store.Server().Requests()) {
    EXPECT_EQ(r.path.find("com.quenlor.quiet"), std::string::npos) << r.path;
  }
}

TEST_F(WatchTest, EitherStopEndsTheWatcherWhoseFunctionServesTheManagersNotices) {
  for (bool managers_stop : {false, true}) {
    SCOPED_TRACE(managers_stop ? "the Manager's stop" : "the caller's stop");
    base::Stop caller;
    Start(caller);
    m->state().notify("Build 7 is ready", "Open TestFlight.");
    EXPECT_EQ(Take(), (std::vector<std::pair<std::string, std::string>>{{"Build 7 is ready", "Open TestFlight."}}));
    (managers_stop ? stop : caller).Raise();
    watcher.join();
  }
}

}  // namespace
}  // namespace quenlor::publish
