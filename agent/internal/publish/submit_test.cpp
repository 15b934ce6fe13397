// Submitting for review against the stores' stand-in, and the territory reasons.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/review_fixture.h"

namespace quenlor::publish {
namespace {

using v1::PUBLISH_PROVIDER_APPLE;
using v1::PUBLISH_PROVIDER_GOOGLE;
using Reply = testsupport::StandIn::Reply;

v1::PublishSubmit AppleSubmit(std::string bundle, bool phased) {
  v1::PublishSubmit req;
  req.set_provider(PUBLISH_PROVIDER_APPLE);
  req.set_app_id(std::move(bundle));
  req.set_phased(phased);
  return req;
}

v1::PublishSubmit GoogleSubmit(double fraction, std::string track = "") {
  v1::PublishSubmit req;
  req.set_provider(PUBLISH_PROVIDER_GOOGLE);
  req.set_app_id("com.quenlor.notes");
  req.set_track(std::move(track));
  req.set_rollout_fraction(fraction);
  return req;
}

void ExpectInvalid(const base::Error& e, const std::string& text) {
  EXPECT_EQ(e.message(), text);
  EXPECT_TRUE(IsInvalidArg(e)) << e.message();
}

class AppleSubmitTest : public ReviewTest {
 protected:
  void SetUp() override { ConnectApple(); }
  /// An app "com.quenlor.<name>" (id <name>) whose live version "<name>-live"
  /// comes first in the service's order, while the newer "<name>-work", with
  /// a build, is in work.
  std::string Seed(const std::string& name) {
    AddAscApp(name, "com.quenlor." + name);
    store.AddVersion(Version(name + "-live", name, "1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z"));
    Store::AscBuild build;
    build.id = name + "-build";
    build.appId = name;
    build.version = "7";
    build.uploadedDate = "2026-05-02T00:00:00Z";
    store.AddBuild(build);
    auto work = Version(name + "-work", name, "1.1", "PREPARE_FOR_SUBMISSION", "2026-05-01T00:00:00Z");
    work.buildId = build.id;
    store.AddVersion(work);
    return "com.quenlor." + name;
  }
  std::vector<Store::AscReviewSubmission> SubmissionsOf(const std::string& app_id) {
    std::vector<Store::AscReviewSubmission> out;
    for (auto& s : store.ReviewSubmissions()) {
      if (s.appId == app_id) out.push_back(s);
    }
    return out;
  }
};

TEST_F(AppleSubmitTest, SubmitsTheVersionInWork) {
  for (bool phased : {false, true}) {
    const std::string name = phased ? "phased" : "plain";
    SCOPED_TRACE(name);
    const std::string bundle = Seed(name);
    store.Server().ClearRequests();
    auto r = m->Submit(AppleSubmit(bundle, phased));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->detail(), phased ? "Submitted version 1.1 for App Store review. Phased release enabled."
                                  : "Submitted version 1.1 for App Store review.");
    auto subs = SubmissionsOf(name);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].platform, "IOS");
    EXPECT_TRUE(subs[0].submitted);
    ASSERT_EQ(subs[0].items.size(), 1u);
    EXPECT_EQ(subs[0].items[0].versionId, name + "-work");
    EXPECT_EQ(store.Server().RequestsTo("POST", "/api/v1/appStoreVersionPhasedReleases").size(), phased ? 1u : 0u);
    auto release = store.PhasedReleaseOf(name + "-work");
    EXPECT_EQ(release.has_value(), phased);
    if (release) {
      EXPECT_EQ(release->phasedReleaseState, "ACTIVE");
    }
    EXPECT_FALSE(store.PhasedReleaseOf(name + "-live"));
  }
}

TEST_F(AppleSubmitTest, AFailureNamesItsStepAndLeavesWhatWasMade) {
  const std::string items = Seed("items");
  store.Server().Script("POST", "/api/v1/reviewSubmissionItems",
                        {Reply::JSON(409, R"({"errors":[{"status":"409","code":"STATE_ERROR",
                                          "title":"The version is not ready","detail":"Add a build first."}]})")});
  auto r = m->Submit(AppleSubmit(items, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("add version to review submission: ")) << r.error().message();
  EXPECT_FALSE(IsInvalidArg(r.error()));
  // The phased release and the open submission stay.
  ASSERT_TRUE(store.PhasedReleaseOf("items-work"));
  auto subs = SubmissionsOf("items");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_FALSE(subs[0].submitted);

  const std::string patch_app = Seed("patch");
  store.Server().Script("PATCH", "/api/v1/reviewSubmissions/*", {Reply::JSON(500, R"({"errors":[]})")});
  auto patch = m->Submit(AppleSubmit(patch_app, false));
  ASSERT_FALSE(patch);
  EXPECT_TRUE(patch.error().message().starts_with("submit for review: ")) << patch.error().message();

  const std::string enable_app = Seed("enable");
  store.Server().Script("POST", "/api/v1/appStoreVersionPhasedReleases", {Reply::JSON(409, R"({"errors":[]})")});
  auto enable = m->Submit(AppleSubmit(enable_app, true));
  ASSERT_FALSE(enable);
  EXPECT_TRUE(enable.error().message().starts_with("enable phased release: ")) << enable.error().message();
  EXPECT_TRUE(SubmissionsOf("enable").empty());
}

TEST_F(ReviewTest, SubmitAppleRefusals) {
  auto empty = m->Submit(AppleSubmit("", false));
  ASSERT_FALSE(empty);
  ExpectInvalid(empty.error(), "bundle id is required");
  auto nokey = m->Submit(AppleSubmit("com.quenlor.notes", false));
  ASSERT_FALSE(nokey);
  ExpectInvalid(nokey.error(), "no App Store Connect credential configured");

  ConnectApple();
  auto noapp = m->Submit(AppleSubmit("com.quenlor.notes", false));
  ASSERT_FALSE(noapp);
  ExpectInvalid(noapp.error(), "no app with bundle id com.quenlor.notes in App Store Connect");

  // Only a live version: nothing is in work to submit.
  AddAscApp("app1", "com.quenlor.notes");
  store.AddVersion(Version("live", "app1", "1.0", "READY_FOR_SALE", "2026-01-01T00:00:00Z"));
  auto nothing = m->Submit(AppleSubmit("com.quenlor.notes", true));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no App Store version to submit — create one first");
  EXPECT_TRUE(store.Server().RequestsTo("POST", "/api/v1/*").empty());

  v1::PublishSubmit unknown;
  unknown.set_app_id("com.quenlor.notes");
  auto u = m->Submit(unknown);
  ASSERT_FALSE(u);
  ExpectInvalid(u.error(), "unknown provider");
}

class GoogleSubmitTest : public ReviewTest {
 protected:
  void SetUp() override {
    ConnectGoogle();
    store.AddPlayApp("com.quenlor.notes");
    store.SetPlayTrack("com.quenlor.notes",
                       {"internal", {Release("completed", {"3"}), Release("draft", {"9"}), Release("halted", {})}});
  }
};

TEST_F(GoogleSubmitTest, PromotesTheLargestInternalCode) {
  struct Case {
    double fraction;
    const char* track;  // as asked
    const char* target;
    const char* status;
    std::optional<double> userFraction;
    const char* detail;
  };
  const Case cases[] = {
      {0.2, "", "production", "inProgress", 0.2, "Promoted version code 9 to the production track at 20% staged rollout."},
      {1, "", "production", "completed", std::nullopt, "Promoted version code 9 to the production track (full rollout)."},
      {2.5, "beta", "beta", "completed", std::nullopt, "Promoted version code 9 to the beta track (full rollout)."},
      // Halves go to the even neighbour.
      {0.125, "beta", "beta", "inProgress", 0.125, "Promoted version code 9 to the beta track at 12% staged rollout."},
      {0.375, "beta", "beta", "inProgress", 0.375, "Promoted version code 9 to the beta track at 38% staged rollout."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = m->Submit(GoogleSubmit(c.fraction, c.track));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->detail(), c.detail);
    auto track = store.PlayTrackOf("com.quenlor.notes", c.target);
    ASSERT_TRUE(track);
    ASSERT_EQ(track->releases.size(), 1u);
    EXPECT_EQ(track->releases[0].status, c.status);
    EXPECT_EQ(track->releases[0].versionCodes, std::vector<std::string>{"9"});
    EXPECT_EQ(track->releases[0].userFraction, c.userFraction);
    EXPECT_TRUE(store.PlayEdits().back().committed);
  }
  // The internal track itself is left as it was.
  EXPECT_EQ(store.PlayTrackOf("com.quenlor.notes", "internal")->releases.size(), 3u);
}

TEST_F(GoogleSubmitTest, RefusesFractionsARolloutRefuses) {
  for (double f : {0.0, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(f);
    auto r = m->Submit(GoogleSubmit(f));
    ASSERT_FALSE(r);
    ExpectInvalid(r.error(), "fraction must be between 0 and 1 for update");
  }
  EXPECT_TRUE(store.PlayEdits().empty());
  EXPECT_FALSE(store.PlayTrackOf("com.quenlor.notes", "production"));
}

TEST_F(ReviewTest, SubmitGoogleFailures) {
  auto empty = m->Submit([] {
    auto r = GoogleSubmit(0.5);
    r.clear_app_id();
    return r;
  }());
  ASSERT_FALSE(empty);
  ExpectInvalid(empty.error(), "package name is required");
  auto nokey = m->Submit(GoogleSubmit(0.5));
  ASSERT_FALSE(nokey);
  ExpectInvalid(nokey.error(), "no Google Play credential configured");

  ConnectGoogle();
  store.AddPlayApp("com.quenlor.notes");
  auto nobuild = m->Submit(GoogleSubmit(0.5));
  ASSERT_FALSE(nobuild);
  EXPECT_EQ(nobuild.error().message(), "no build found on the internal track to promote");

  store.SetPlayTrack("com.quenlor.notes", {"internal", {Release("completed", {"4"})}});
  store.Server().Script("POST", "/androidpublisher/v3/applications/com.quenlor.notes/edits",
                        {Reply::JSON(503, R"({"error":{"message":"Backend busy","status":"UNAVAILABLE"}})")});
  auto open = m->Submit(GoogleSubmit(0.5));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "open edit: Backend busy");

  store.Server().Script("PUT", "/androidpublisher/v3/applications/com.quenlor.notes/edits/*",
                        {Reply::JSON(400, R"({"error":{"message":"Track is locked","status":"FAILED_PRECONDITION"}})")});
  auto assign = m->Submit(GoogleSubmit(0.5));
  ASSERT_FALSE(assign);
  EXPECT_EQ(assign.error().message(), "assign track: Track is locked");
  EXPECT_FALSE(store.PlayEdits().back().committed);
  EXPECT_FALSE(store.PlayEdits().back().deleted);
}

TEST(TerritoryProblem, FirstStatusThatIsNotFineCounts) {
  struct Case {
    std::vector<std::string> statuses;
    const char* reason;
  };
  const Case cases[] = {
      {{}, ""},
      {{"AVAILABLE", "PROCESSING_TO_PRE_ORDER"}, ""},
      {{"PROCESSING_TO_NOT_AVAILABLE"}, ""},
      {{"AVAILABLE", "MISSING_RATING", "CANNOT_SELL_RESTRICTED_RATING"}, "Needs a local age rating"},
      {{"TRADER_STATUS_NOT_PROVIDED"}, "Needs your EU trader details in App Store Connect"},
      {{"TRADER_"}, "Not available there yet"},
      {{"BRAZIL_REQUIRED_TAX_ID"}, "Needs your Brazil tax ID in App Store Connect"},
      {{"MISSING_GRN"}, "Games need a Korean game rating number"},
      {{"UNVERIFIED_GRN"}, "Games need a Korean game rating number"},
      {{"ICP_NUMBER_MISSING"}, "Needs a China ICP filing number"},
      {{"ICP_NUMBER_INVALID"}, "Needs a China ICP filing number"},
      {{"CANNOT_SELL_SEVENTEEN_PLUS_APPS"}, "Not allowed there with this age rating or content"},
      {{"CANNOT_SELL"}, "Not available there yet"},
      {{"BRAND_NEW_WORD", "MISSING_RATING"}, "Not available there yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses.empty() ? "(none)" : c.statuses[0]);
    EXPECT_EQ(territoryProblem(c.statuses), c.reason);
  }
}

}  // namespace
}  // namespace quenlor::publish
