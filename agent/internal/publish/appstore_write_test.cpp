// Versions, builds, encryption, releases and submission through the App
// Store request: each operation's load, its writes as App Store Connect got
// them, and the reload that answers the state after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/publish/as_fixture.h"

namespace quenlor::publish {
namespace {

using json = nlohmann::json;

class AsWriteTest : public astest::AsTest {
 public:
  using AsTest::body;
  using AsTest::sent;
  using AsTest::store;
  using Version = Store::AscVersion;

  // A case of a table works on an app of its own, so the cases share one
  // Manager and one stand-in. Until the first case it is the seeded app.
  std::string app_ = kApp;
  std::string bundle_ = kBundle;
  std::string sfx_;  ///< makes the ids a case seeds its own
  int cases_ = 0;

  /// Starts the next case: a new app, no requests recorded.
  void NextCase() {
    const std::string n = std::to_string(++cases_);
    app_ = "app/c" + n;
    bundle_ = "com.quenlor.c" + n;
    sfx_ = "." + n;
    Store::AscApp app;
    app.id = app_;
    app.name = "Case " + n;
    app.bundleId = bundle_;
    store.AddApp(app);
    store.Server().ClearRequests();
  }
  std::string Id(const std::string& name) const { return name + sfx_; }
  /// An id as it is escaped in a path.
  static std::string Esc(std::string id) {
    for (size_t i; (i = id.find('/')) != std::string::npos;) id.replace(i, 1, "%2F");
    return id;
  }
  /// The App Store request for the case's app.
  v1::PublishAppStoreResult request(v1::PublishAppStore q = {}) {
    if (q.bundle_id().empty()) q.set_bundle_id(bundle_);
    return AsTest::request(q);
  }

  /// A version of the case's app; "" ids are made by the stand-in.
  std::string AddVersion(const std::string& vs, const std::string& state, const std::string& created,
                         const std::string& build = "") {
    Version v;
    v.appId = app_;
    v.versionString = vs;
    v.appStoreState = state;
    v.createdDate = created;
    v.buildId = build;
    return store.AddVersion(v);
  }
  /// A valid build; its id is Id(name).
  std::string AddBuild(const std::string& name, const std::string& app = "") {
    Store::AscBuild b;
    b.id = Id(name);
    b.appId = app.empty() ? app_ : app;
    b.version = "7";
    b.uploadedDate = "2026-05-02T00:00:00Z";
    return store.AddBuild(b);
  }
  std::optional<Version> VersionOf(const std::string& id) {
    for (const auto& v : store.Versions())
      if (v.id == id) return v;
    return std::nullopt;
  }
  std::vector<Store::AscReviewSubmission> Submissions() {
    std::vector<Store::AscReviewSubmission> out;
    for (auto& sub : store.ReviewSubmissions())
      if (sub.appId == app_) out.push_back(sub);
    return out;
  }
  /// The writes (every request but a GET) App Store Connect got.
  std::vector<Request> Writes() {
    std::vector<Request> out;
    for (auto& r : store.Server().Requests())
      if (r.method != "GET" && base::HasPrefix(r.path, "/api/")) out.push_back(r);
    return out;
  }
  /// The one request of method and path, its JSON body.
  json OnlyBody(std::string_view method, const std::string& path) {
    auto got = sent(method, path);
    EXPECT_EQ(got.size(), 1u) << method << " " << path;
    return got.empty() ? json::object() : body(got[0]);
  }
  static json Ref(std::string_view type, const std::string& id) {
    return json{{"data", {{"type", type}, {"id", id}}}};
  }

  /// A refusal: the seeded state, the operation and its sentence.
  struct Refusal {
    std::string name;
    std::function<void(AsWriteTest&)> seed;
    std::function<void(v1::PublishAppStore&)> op;
    std::string error;
  };
  static std::function<void(AsWriteTest&)> Live(const std::string& vs) {
    return [vs](AsWriteTest& t) { t.AddVersion(vs, "READY_FOR_SALE", "2026-01-01T00:00:00Z"); };
  }
  /// Version 1.1 in the state after a live 1.0.
  static std::function<void(AsWriteTest&)> Preparing(const std::string& state, bool with_build = false) {
    return [state, with_build](AsWriteTest& t) {
      t.AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
      std::string build = with_build ? t.AddBuild("build-1") : "";
      t.AddVersion("1.1", state, "2026-03-01T00:00:00Z", build);
    };
  }
  static constexpr const char* kInReview = "Version 1.1 is with App Review. Cancel the submission to change it.";
  /// Refusals come before any request and change nothing; the answer is
  /// still the whole state after the reload.
  void ExpectRefused(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      NextCase();
      c.seed(*this);
      v1::PublishAppStore q;
      c.op(q);
      auto r = request(q);
      EXPECT_TRUE(r.app_exists());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.detail(), "");
      EXPECT_TRUE(Writes().empty()) << Writes().front().method << " " << Writes().front().path;
      EXPECT_TRUE(r.has_live() || r.has_version());  // the reload ran
    }
  }
};

TEST_F(AsWriteTest, VersionAndBuildRefusalsWriteNothing) {
  ExpectRefused({
      {"blank version number", Live("1.0"), [](auto& q) { q.set_create_version("  "); },
       "Enter a version number, like 1.1."},
      {"version already being prepared", Preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) { q.set_create_version("2.0"); }, "Version 1.1 is already being prepared."},
      {"same as live", Live("1.0"), [](auto& q) { q.set_create_version("1.0"); },
       "The new version has to be higher than 1.0."},
      {"same as live with a zero part", Live("1.0"), [](auto& q) { q.set_create_version("1.0.0"); },
       "The new version has to be higher than 1.0."},
      {"parts compare as numbers", Live("1.10"), [](auto& q) { q.set_create_version("1.9"); },
       "The new version has to be higher than 1.10."},
      {"edit without a version", Live("1.0"), [](auto& q) { q.mutable_set_version()->set_version_string("1.1"); },
       "Start a new version first."},
      {"new number while with App Review", Preparing("WAITING_FOR_REVIEW"),
       [](auto& q) { q.mutable_set_version()->set_version_string("1.2"); }, kInReview},
      {"scheduled without a date", Preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) {
         q.mutable_set_version()->set_version_string("1.2");
         q.mutable_set_version()->set_release_type("SCHEDULED");
       },
       "Pick the date to release it."},
      {"build while with App Review", Preparing("IN_REVIEW", true), [](auto& q) { q.set_set_build_id("build-1"); },
       kInReview},
      {"build without a version", Live("1.0"), [](auto& q) { q.set_set_build_id("build-1"); },
       "Start a new version first."},
      {"encryption without a build", Preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) { q.set_set_encryption(true); }, "Pick a build first."},
  });
}

TEST_F(AsWriteTest, ReleaseAndSubmissionRefusalsWriteNothing) {
  ExpectRefused({
      {"release before approval", Preparing("WAITING_FOR_REVIEW"), [](auto& q) { q.set_release_now(true); },
       "Only an approved version waiting for you can be released."},
      {"release without a version", Live("1.0"), [](auto& q) { q.set_release_now(false); },
       "Only an approved version waiting for you can be released."},
      {"phased action without a phased release", Live("1.0"), [](auto& q) { q.set_phased_action("pause"); },
       "No phased release is running."},
      {"phased action is compared exactly",
       [](AsWriteTest& t) {
         std::string id = t.AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
         t.store.AddPhasedRelease({t.Id("phased-live"), id, "ACTIVE", 3});
       },
       [](auto& q) { q.set_phased_action("Pause"); }, "Unknown action."},
      {"submit while with App Review", Preparing("WAITING_FOR_REVIEW", true), [](auto& q) { q.set_submit(true); },
       kInReview},
      {"submit while the submission is waiting",
       [](AsWriteTest& t) {
         std::string build = t.AddBuild("build-1");
         t.AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z", build);
         Store::AscReviewSubmission sub;
         sub.appId = t.app_;
         sub.state = "WAITING_FOR_REVIEW";
         sub.submitted = true;
         t.store.AddReviewSubmission(sub);
       },
       [](auto& q) { q.set_submit(false); }, "It\u2019s already with App Review."},
      {"cancel without a submission", Preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) { q.set_cancel_submission(true); }, "Nothing is with App Review right now."},
      {"cancel before it was sent",
       [](AsWriteTest& t) {
         t.AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
         Store::AscReviewSubmission sub;
         sub.appId = t.app_;
         t.store.AddReviewSubmission(sub);
       },
       [](auto& q) { q.set_cancel_submission(true); }, "Nothing is with App Review right now."},
  });
}

TEST_F(AsWriteTest, CreateVersionStartsOneAboveTheLiveVersion) {
  AddVersion("1.9", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
  v1::PublishAppStore q;
  q.set_create_version(" 1.10 ");
  auto r = request(q);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Started version 1.10.");
  EXPECT_EQ(OnlyBody("POST", "/v1/appStoreVersions"),
            (json{{"data",
                   {{"type", "appStoreVersions"},
                    {"attributes", {{"platform", "IOS"}, {"versionString", "1.10"}}},
                    {"relationships", {{"app", Ref("apps", kApp)}}}}}}));
  ASSERT_TRUE(r.has_version());
  EXPECT_EQ(r.version().version_string(), "1.10");
  EXPECT_EQ(r.version().state(), "PREPARE_FOR_SUBMISSION");
  EXPECT_TRUE(r.version().editable());
  EXPECT_EQ(r.live().version_string(), "1.9");

  // The first version of an app that never was released needs no comparison.
  NextCase();
  v1::PublishAppStore first;
  first.set_create_version("1.0");
  EXPECT_EQ(request(first).detail(), "Started version 1.0.");
}

TEST_F(AsWriteTest, CreateVersionPassesAppleRefusalOn) {
  store.Server().Script("POST", "/api/v1/appStoreVersions", {testsupport::StandIn::Reply(403, "{}")});
  v1::PublishAppStore q;
  q.set_create_version("1.0");
  auto r = request(q);
  EXPECT_NE(r.error(), "");
  EXPECT_EQ(r.detail(), "");
  EXPECT_FALSE(r.has_version());
}

TEST_F(AsWriteTest, SetVersionWritesWhatChanged) {
  std::string id = AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
  v1::PublishAppStore q;
  auto* e = q.mutable_set_version();
  e->set_version_string(" 1.2 ");
  e->set_release_type("SCHEDULED");
  e->set_release_date("2027-02-01T10:00:00Z");
  e->set_phased(true);
  auto r = request(q);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Saved.");
  EXPECT_EQ(OnlyBody("PATCH", "/v1/appStoreVersions/" + id),
            (json{{"data",
                   {{"type", "appStoreVersions"},
                    {"id", id},
                    {"attributes",
                     {{"versionString", "1.2"},
                      {"releaseType", "SCHEDULED"},
                      {"earliestReleaseDate", "2027-02-01T10:00:00Z"}}}}}}));
  EXPECT_EQ(OnlyBody("POST", "/v1/appStoreVersionPhasedReleases"),
            (json{{"data",
                   {{"type", "appStoreVersionPhasedReleases"},
                    {"attributes", {{"phasedReleaseState", "INACTIVE"}}},
                    {"relationships", {{"appStoreVersion", Ref("appStoreVersions", id)}}}}}}));
  EXPECT_EQ(r.version().version_string(), "1.2");
  EXPECT_EQ(r.version().release_type(), "SCHEDULED");
  EXPECT_EQ(r.version().release_date(), "2027-02-01T10:00:00Z");
  EXPECT_TRUE(r.version().phased());
  auto phased = store.PhasedReleaseOf(id);
  ASSERT_TRUE(phased);

  // Phased off deletes the one attached; the unchanged number writes nothing.
  store.Server().ClearRequests();
  v1::PublishAppStore off;
  off.mutable_set_version()->set_version_string("1.2");
  off.mutable_set_version()->set_phased(false);
  r = request(off);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Saved.");
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].method, "DELETE");
  EXPECT_EQ(Writes()[0].path, "/api/v1/appStoreVersionPhasedReleases/" + phased->id);
  EXPECT_FALSE(r.version().phased());
  EXPECT_FALSE(store.PhasedReleaseOf(id));
}

TEST_F(AsWriteTest, SetVersionWithAppReviewChangesOnlyWhatItMay) {
  struct Case {
    std::string name;
    std::function<void(v1::AppStoreVersionEdit&)> edit;
    std::vector<std::string> writes;  ///< "METHOD path" in order
  };
  const std::vector<Case> cases = {
      {"nothing to change", [](auto&) {}, {}},
      {"the unchanged number", [](auto& e) { e.set_version_string("1.1"); }, {}},
      {"phased absent leaves it alone", [](auto& e) { e.set_release_type("MANUAL"); },
       {"PATCH /api/v1/appStoreVersions/v-review"}},
      {"phased off without one attached", [](auto& e) { e.set_phased(false); }, {}},
      {"phased on", [](auto& e) { e.set_phased(true); }, {"POST /api/v1/appStoreVersionPhasedReleases"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    AsWriteTest& t = *this;
    Version v;
    v.id = t.Id("v-review");
    v.appId = t.app_;
    v.versionString = "1.1";
    v.appStoreState = "WAITING_FOR_REVIEW";
    v.createdDate = "2026-03-01T00:00:00Z";
    t.store.AddVersion(v);
    v1::PublishAppStore q;
    c.edit(*q.mutable_set_version());
    auto r = t.request(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), "Saved.");
    std::vector<std::string> got;
    for (const auto& w : t.Writes()) {
      std::string line = w.method + " " + w.path;
      if (base::HasSuffix(line, t.Id("v-review"))) line.resize(line.size() - t.sfx_.size());
      got.push_back(line);
    }
    EXPECT_EQ(got, c.writes);
  }
}

TEST_F(AsWriteTest, SetVersionKeepsTheFirstWriteWhenThePhasedReleaseFails) {
  std::string id = AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
  store.Server().Script("POST", "/api/v1/appStoreVersionPhasedReleases", {testsupport::StandIn::Reply(500, "{}")});
  v1::PublishAppStore q;
  q.mutable_set_version()->set_release_type("MANUAL");
  q.mutable_set_version()->set_phased(true);
  auto r = request(q);
  EXPECT_NE(r.error(), "");
  EXPECT_EQ(r.detail(), "");
  // Nothing is rolled back: the reload shows the release type written.
  EXPECT_EQ(r.version().release_type(), "MANUAL");
  EXPECT_FALSE(r.version().phased());
  EXPECT_EQ(VersionOf(id)->releaseType, "MANUAL");
}

TEST_F(AsWriteTest, SetBuildAttachesTheBuild) {
  AddBuild("build-1");
  std::string id = AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
  v1::PublishAppStore q;
  q.set_set_build_id("build-1");
  auto r = request(q);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Build picked.");
  EXPECT_EQ(OnlyBody("PATCH", "/v1/appStoreVersions/" + id + "/relationships/build"),
            (json{{"data", {{"type", "builds"}, {"id", "build-1"}}}}));
  EXPECT_EQ(r.version().build_id(), "build-1");
  EXPECT_EQ(VersionOf(id)->buildId, "build-1");

  // A build of another app is App Store Connect's refusal, passed on.
  Store::AscApp other;
  other.id = "app/2";
  other.name = "Other";
  other.bundleId = "com.quenlor.other";
  store.AddApp(other);
  AddBuild("build-2", "app/2");
  q.set_set_build_id("build-2");
  r = request(q);
  EXPECT_NE(r.error(), "");
  EXPECT_EQ(r.version().build_id(), "build-1");
}

TEST_F(AsWriteTest, SetEncryptionAnswersTheBuildsQuestion) {
  struct Case {
    bool uses;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {true, "Saved. Apple needs export compliance documents for this build in App Store Connect."},
      {false, "Saved."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uses);
    NextCase();
    AsWriteTest& t = *this;
    std::string build = t.AddBuild("build/1");
    // With App Review: the answer belongs to the build, not to the version.
    t.AddVersion("1.1", "WAITING_FOR_REVIEW", "2026-03-01T00:00:00Z", build);
    v1::PublishAppStore q;
    q.set_set_encryption(c.uses);
    auto r = t.request(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(t.OnlyBody("PATCH", "/v1/builds/" + Esc(build)),
              (json{{"data", {{"type", "builds"}, {"id", build}, {"attributes", {{"usesNonExemptEncryption", c.uses}}}}}}));
    // The reload reads the answer back from the build.
    EXPECT_EQ(r.version().build_encryption(), c.uses ? "yes" : "no");
  }
}

TEST_F(AsWriteTest, ReleaseNowReleasesTheApprovedVersion) {
  AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
  std::string id = AddVersion("1.1", "PENDING_DEVELOPER_RELEASE", "2026-03-01T00:00:00Z");
  v1::PublishAppStore q;
  q.set_release_now(false);  // present counts, whatever its value
  auto r = request(q);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Releasing version 1.1. It shows on the App Store within a few hours.");
  EXPECT_EQ(OnlyBody("POST", "/v1/appStoreVersionReleaseRequests"),
            (json{{"data",
                   {{"type", "appStoreVersionReleaseRequests"},
                    {"relationships", {{"appStoreVersion", Ref("appStoreVersions", id)}}}}}}));
  EXPECT_EQ(store.ReleaseRequests(), std::vector<std::string>{id});
  EXPECT_FALSE(r.has_version());
  EXPECT_EQ(r.live().version_string(), "1.1");
}

TEST_F(AsWriteTest, PhasedActionsSteerTheLiveRollout) {
  struct Case {
    std::string action, state, detail;
  };
  const std::vector<Case> cases = {
      {"pause", "PAUSED", "Paused the rollout."},
      {"resume", "ACTIVE", "Rollout resumed."},
      {"complete", "COMPLETE", "Releasing to everyone now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    NextCase();
    AsWriteTest& t = *this;
    std::string id = t.AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
    const std::string live = t.Id("phased/live");
    t.store.AddPhasedRelease({live, id, c.action == "resume" ? "PAUSED" : "ACTIVE", 3});
    // A version in preparation with its own phased release is not the one steered.
    std::string next = t.AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
    t.store.AddPhasedRelease({t.Id("phased-next"), next, "INACTIVE", 0});
    v1::PublishAppStore q;
    q.set_phased_action(c.action);
    auto r = t.request(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(t.OnlyBody("PATCH", "/v1/appStoreVersionPhasedReleases/" + Esc(live)),
              (json{{"data",
                     {{"type", "appStoreVersionPhasedReleases"},
                      {"id", live},
                      {"attributes", {{"phasedReleaseState", c.state}}}}}}));
    EXPECT_EQ(r.live().phased_state(), c.state);
    EXPECT_EQ(t.store.PhasedReleaseOf(next)->phasedReleaseState, "INACTIVE");
  }
}

TEST_F(AsWriteTest, SubmitStartsASubmissionAndSendsIt) {
  std::string build = AddBuild("build-1");
  std::string id = AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z", build);
  v1::PublishAppStore q;
  q.set_submit(false);
  auto r = request(q);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Sent version 1.1 to App Review. It usually takes a day or two.");
  EXPECT_EQ(OnlyBody("POST", "/v1/reviewSubmissions"),
            (json{{"data",
                   {{"type", "reviewSubmissions"},
                    {"attributes", {{"platform", "IOS"}}},
                    {"relationships", {{"app", Ref("apps", kApp)}}}}}}));
  auto subs = Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(OnlyBody("POST", "/v1/reviewSubmissionItems"),
            (json{{"data",
                   {{"type", "reviewSubmissionItems"},
                    {"relationships",
                     {{"reviewSubmission", Ref("reviewSubmissions", subs[0].id)},
                      {"appStoreVersion", Ref("appStoreVersions", id)}}}}}}));
  EXPECT_EQ(OnlyBody("PATCH", "/v1/reviewSubmissions/" + subs[0].id),
            (json{{"data", {{"type", "reviewSubmissions"}, {"id", subs[0].id}, {"attributes", {{"submitted", true}}}}}}));
  EXPECT_TRUE(subs[0].submitted);
  EXPECT_EQ(r.submission_state(), "WAITING_FOR_REVIEW");
  EXPECT_EQ(r.version().state(), "WAITING_FOR_REVIEW");
  EXPECT_FALSE(r.version().editable());
}

// A submit whose last step failed leaves a submission that holds the
// version; the next submit goes on with it and adds the version only once.
TEST_F(AsWriteTest, SubmitAgainAfterAFailedLastStepReusesTheSubmission) {
  std::string build = AddBuild("build-1");
  AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z", build);
  v1::PublishAppStore q;
  q.set_submit(true);
  store.Server().Script("PATCH", "/api/v1/reviewSubmissions/*", {testsupport::StandIn::Reply(500, "{}")});
  auto first = request(q);
  EXPECT_NE(first.error(), "");
  ASSERT_EQ(Submissions().size(), 1u);
  EXPECT_EQ(first.submission_state(), "READY_FOR_REVIEW");
  EXPECT_TRUE(first.version().editable());

  store.Server().ClearRequests();
  auto second = request(q);
  ASSERT_EQ(second.error(), "");
  EXPECT_EQ(second.detail(), "Sent version 1.1 to App Review. It usually takes a day or two.");
  EXPECT_TRUE(sent("POST", "/v1/reviewSubmissions").empty());
  EXPECT_TRUE(sent("POST", "/v1/reviewSubmissionItems").empty());
  auto subs = Submissions();
  ASSERT_EQ(sent("PATCH", "/v1/reviewSubmissions/" + subs.at(0).id).size(), 1u);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].items.size(), 1u);
  EXPECT_TRUE(subs[0].submitted);
  EXPECT_EQ(second.submission_state(), "WAITING_FOR_REVIEW");
}

TEST_F(AsWriteTest, SubmitSendsARejectedSubmissionAgainWithTheVersionAdded) {
  std::string build = AddBuild("build-1");
  std::string id = AddVersion("1.1", "REJECTED", "2026-03-01T00:00:00Z", build);
  Store::AscReviewSubmission sub;
  sub.appId = app_;
  sub.state = "UNRESOLVED_ISSUES";
  std::string sub_id = store.AddReviewSubmission(sub);
  v1::PublishAppStore q;
  q.set_submit(true);
  auto r = request(q);
  ASSERT_EQ(r.error(), "");
  EXPECT_TRUE(sent("POST", "/v1/reviewSubmissions").empty());
  auto items = sent("GET", "/v1/reviewSubmissions/" + sub_id + "/items");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(body(sent("POST", "/v1/reviewSubmissionItems").at(0))["data"]["relationships"]["appStoreVersion"],
            Ref("appStoreVersions", id));
  EXPECT_EQ(r.submission_state(), "WAITING_FOR_REVIEW");
}

TEST_F(AsWriteTest, CancelTakesTheVersionBack) {
  for (const std::string state : {"WAITING_FOR_REVIEW", "IN_REVIEW", "UNRESOLVED_ISSUES"}) {
    SCOPED_TRACE(state);
    NextCase();
    AsWriteTest& t = *this;
    std::string build = t.AddBuild("build-1");
    std::string id = t.AddVersion("1.1", state == "UNRESOLVED_ISSUES" ? "REJECTED" : state,
                                  "2026-03-01T00:00:00Z", build);
    Store::AscReviewSubmission sub;
    sub.appId = t.app_;
    sub.state = state;
    sub.submitted = state != "UNRESOLVED_ISSUES";
    sub.items.push_back({t.Id("item"), "", id});
    std::string sub_id = t.store.AddReviewSubmission(sub);
    v1::PublishAppStore q;
    q.set_cancel_submission(false);
    auto r = t.request(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), "Took it back from App Review. You can change it and send it again.");
    EXPECT_EQ(t.OnlyBody("PATCH", "/v1/reviewSubmissions/" + sub_id),
              (json{{"data", {{"type", "reviewSubmissions"}, {"id", sub_id}, {"attributes", {{"canceled", true}}}}}}));
    EXPECT_EQ(r.submission_state(), "");
    EXPECT_TRUE(r.version().editable());
  }
}

}  // namespace
}  // namespace quenlor::publish
