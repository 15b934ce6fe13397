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
  using AsTest::request;
  using AsTest::sent;
  using AsTest::store;
  using Version = Store::AscVersion;

  /// A version of the seeded app; "" ids are made by the stand-in.
  std::string AddVersion(const std::string& vs, const std::string& state, const std::string& created,
                         const std::string& build = "") {
    Version v;
    v.appId = kApp;
    v.versionString = vs;
    v.appStoreState = state;
    v.createdDate = created;
    v.buildId = build;
    return store.AddVersion(v);
  }
  std::string AddBuild(const std::string& id, const std::string& app = kApp) {
    Store::AscBuild b;
    b.id = id;
    b.appId = app;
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
      if (sub.appId == kApp) out.push_back(sub);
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
};

/// A fixture of its own for one case of a table.
struct Fresh : AsWriteTest {
  void TestBody() override {}
};

// Refusals come before any request and change nothing; the answer is still
// the whole state after the reload.
TEST_F(AsWriteTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(Fresh&)> seed;
    std::function<void(v1::PublishAppStore&)> op;
    std::string error;
  };
  auto live = [](const std::string& vs) {
    return [vs](Fresh& t) { t.AddVersion(vs, "READY_FOR_SALE", "2026-01-01T00:00:00Z"); };
  };
  auto preparing = [](const std::string& state, bool with_build = false) {
    return [state, with_build](Fresh& t) {
      t.AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
      std::string build = with_build ? t.AddBuild("build-1") : "";
      t.AddVersion("1.1", state, "2026-03-01T00:00:00Z", build);
    };
  };
  const std::string inReview = "Version 1.1 is with App Review. Cancel the submission to change it.";
  const std::vector<Case> cases = {
      {"blank version number", live("1.0"), [](auto& q) { q.set_create_version("  "); },
       "Enter a version number, like 1.1."},
      {"version already being prepared", preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) { q.set_create_version("2.0"); }, "Version 1.1 is already being prepared."},
      {"same as live", live("1.0"), [](auto& q) { q.set_create_version("1.0"); },
       "The new version has to be higher than 1.0."},
      {"same as live with a zero part", live("1.0"), [](auto& q) { q.set_create_version("1.0.0"); },
       "The new version has to be higher than 1.0."},
      {"parts compare as numbers", live("1.10"), [](auto& q) { q.set_create_version("1.9"); },
       "The new version has to be higher than 1.10."},
      {"edit without a version", live("1.0"), [](auto& q) { q.mutable_set_version()->set_version_string("1.1"); },
       "Start a new version first."},
      {"new number while with App Review", preparing("WAITING_FOR_REVIEW"),
       [](auto& q) { q.mutable_set_version()->set_version_string("1.2"); }, inReview},
      {"scheduled without a date", preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) {
         q.mutable_set_version()->set_version_string("1.2");
         q.mutable_set_version()->set_release_type("SCHEDULED");
       },
       "Pick the date to release it."},
      {"build while with App Review", preparing("IN_REVIEW", true), [](auto& q) { q.set_set_build_id("build-1"); },
       inReview},
      {"build without a version", live("1.0"), [](auto& q) { q.set_set_build_id("build-1"); },
       "Start a new version first."},
      {"encryption without a build", preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) { q.set_set_encryption(true); }, "Pick a build first."},
      {"release before approval", preparing("WAITING_FOR_REVIEW"), [](auto& q) { q.set_release_now(true); },
       "Only an approved version waiting for you can be released."},
      {"release without a version", live("1.0"), [](auto& q) { q.set_release_now(false); },
       "Only an approved version waiting for you can be released."},
      {"phased action without a phased release", live("1.0"), [](auto& q) { q.set_phased_action("pause"); },
       "No phased release is running."},
      {"phased action is compared exactly",
       [](Fresh& t) {
         std::string id = t.AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
         t.store.AddPhasedRelease({"phased-live", id, "ACTIVE", 3});
       },
       [](auto& q) { q.set_phased_action("Pause"); }, "Unknown action."},
      {"submit while with App Review", preparing("WAITING_FOR_REVIEW", true), [](auto& q) { q.set_submit(true); },
       inReview},
      {"submit while the submission is waiting",
       [](Fresh& t) {
         std::string build = t.AddBuild("build-1");
         t.AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z", build);
         Store::AscReviewSubmission sub;
         sub.appId = kApp;
         sub.state = "WAITING_FOR_REVIEW";
         sub.submitted = true;
         t.store.AddReviewSubmission(sub);
       },
       [](auto& q) { q.set_submit(false); }, "It\u2019s already with App Review."},
      {"cancel without a submission", preparing("PREPARE_FOR_SUBMISSION"),
       [](auto& q) { q.set_cancel_submission(true); }, "Nothing is with App Review right now."},
      {"cancel before it was sent",
       [](Fresh& t) {
         t.AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
         Store::AscReviewSubmission sub;
         sub.appId = kApp;
         t.store.AddReviewSubmission(sub);
       },
       [](auto& q) { q.set_cancel_submission(true); }, "Nothing is with App Review right now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh t;
    c.seed(t);
    v1::PublishAppStore q;
    c.op(q);
    auto r = t.request(q);
    EXPECT_TRUE(r.app_exists());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.detail(), "");
    EXPECT_TRUE(t.Writes().empty()) << t.Writes().front().method << " " << t.Writes().front().path;
    // The reload ran: the versions are in the answer.
    EXPECT_TRUE(r.has_live() || r.has_version());
  }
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
  Fresh fresh;
  v1::PublishAppStore first;
  first.set_create_version("1.0");
  EXPECT_EQ(fresh.request(first).detail(), "Started version 1.0.");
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
    Fresh t;
    Version v;
    v.id = "v-review";
    v.appId = kApp;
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
    for (const auto& w : t.Writes()) got.push_back(w.method + " " + w.path);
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
    Fresh t;
    std::string build = t.AddBuild("build/1");
    // With App Review: the answer belongs to the build, not to the version.
    t.AddVersion("1.1", "WAITING_FOR_REVIEW", "2026-03-01T00:00:00Z", build);
    v1::PublishAppStore q;
    q.set_set_encryption(c.uses);
    auto r = t.request(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(t.OnlyBody("PATCH", "/v1/builds/build%2F1"),
              (json{{"data", {{"type", "builds"}, {"id", "build/1"}, {"attributes", {{"usesNonExemptEncryption", c.uses}}}}}}));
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
    Fresh t;
    std::string id = t.AddVersion("1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z");
    t.store.AddPhasedRelease({"phased/live", id, c.action == "resume" ? "PAUSED" : "ACTIVE", 3});
    // A version in preparation with its own phased release is not the one steered.
    std::string next = t.AddVersion("1.1", "PREPARE_FOR_SUBMISSION", "2026-03-01T00:00:00Z");
    t.store.AddPhasedRelease({"phased-next", next, "INACTIVE", 0});
    v1::PublishAppStore q;
    q.set_phased_action(c.action);
    auto r = t.request(q);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(t.OnlyBody("PATCH", "/v1/appStoreVersionPhasedReleases/phased%2Flive"),
              (json{{"data",
                     {{"type", "appStoreVersionPhasedReleases"},
                      {"id", "phased/live"},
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
  sub.appId = kApp;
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
    Fresh t;
    std::string build = t.AddBuild("build-1");
    std::string id = t.AddVersion("1.1", state == "UNRESOLVED_ISSUES" ? "REJECTED" : state,
                                  "2026-03-01T00:00:00Z", build);
    Store::AscReviewSubmission sub;
    sub.appId = kApp;
    sub.state = state;
    sub.submitted = state != "UNRESOLVED_ISSUES";
    sub.items.push_back({"item-1", "", id});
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
