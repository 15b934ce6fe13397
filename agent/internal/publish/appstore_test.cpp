// The App Store request's entry: refusals, the app lookup, and which
// requests load the listing once, twice or not at all.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/internal/publish/as_fixture.h"

namespace quenlor::publish::astest {
namespace {

using testsupport::StandIn;

class AsEntry : public AsTest {
 protected:
  AsEntry() {
    Store::AscVersion v;
    v.appId = kApp;
    v.versionString = "1.0";
    v.createdDate = "2026-01-01T00:00:00Z";
    versionID = store.AddVersion(v);
    store.Server().ClearRequests();
  }
  /// How many times the listing was loaded (each load reads the versions once).
  size_t loads() { return sent("GET", "/v1/apps/app%2F1/appStoreVersions").size(); }
  size_t lookups() { return sent("GET", "/v1/apps").size(); }

  std::string versionID;
};

TEST_F(AsEntry, RefusesWithoutAnAppIDOrAUsableKey) {
  for (const char *bundle : {"", " \t ", "\u00a0"}) {
    SCOPED_TRACE(bundle);
    v1::PublishAppStore req;
    req.set_bundle_id(bundle);
    auto r = m->AppStore(req);
    EXPECT_EQ(r.error(), "Enter the app\u2019s ID first.");
    EXPECT_FALSE(r.app_exists());
  }
  {
    // A stored key that does not parse.
    std::unique_lock lock(s().mu);
    auto bad = std::make_shared<AppleCred>(*s().stored.Apple);
    bad->P8PEM =
        "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE "
        "KEY-----\n";
    s().stored.Apple = bad;
  }
  EXPECT_EQ(request().error(),
            "The saved App Store Connect key can\u2019t be "
            "read. Connect your Apple account again.");
  ASSERT_TRUE(m->DeleteCredential(v1::PUBLISH_PROVIDER_APPLE));
  EXPECT_EQ(request().error(), "Connect your Apple account first.");
  EXPECT_EQ(store.Server().Requests().size(), 0u);
}

TEST_F(AsEntry, AnUnknownAppIsNotAnError) {
  v1::PublishAppStore req;
  req.set_bundle_id("com.quenlor.nobody");
  req.set_create_version("2.0");
  auto r = m->AppStore(req);
  EXPECT_FALSE(r.app_exists());
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.app_id(), "");
  EXPECT_FALSE(r.has_version());
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(loads(), 0u);
}

// A request without an operation loads once; the bundle id is trimmed.
TEST_F(AsEntry, WithoutAnOperationTheListingIsLoadedOnce) {
  v1::PublishAppStore req;
  req.set_bundle_id("  " + std::string(kBundle) + "\n");
  auto r = request(req);
  EXPECT_EQ(r.error(), "");
  EXPECT_TRUE(r.app_exists());
  EXPECT_EQ(r.app_id(), kApp);
  EXPECT_EQ(r.detail(), "");
  ASSERT_TRUE(r.has_version());
  EXPECT_EQ(r.version().id(), versionID);
  EXPECT_EQ(r.locale(), "en-US");
  EXPECT_FALSE(r.web_signed_in());
  EXPECT_EQ(loads(), 1u);
  auto found = sent("GET", "/v1/apps");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].query, formQuery({{"filter[bundleId]", kBundle}, {"limit", "1"}}));
}

// Which members of the choice load twice, and which stand alone.
TEST_F(AsEntry, OperationsLoadTwiceExceptThoseThatStandAlone) {
  struct Case {
    const char *name;
    std::function<void(v1::PublishAppStore &)> set;
    size_t loads;
  };
  const std::vector<Case> cases = {
      {"load_web true", [](auto &q) { q.set_load_web(true); }, 2},
      {"load_web false", [](auto &q) { q.set_load_web(false); }, 2},
      {"list_price_points false", [](auto &q) { q.set_list_price_points(false); }, 2},
      {"list_territories false", [](auto &q) { q.set_list_territories(false); }, 2},
      {"list_price_points true", [](auto &q) { q.set_list_price_points(true); }, 0},
      {"list_territories true", [](auto &q) { q.set_list_territories(true); }, 0},
      {"list_reviews", [](auto &q) { q.mutable_list_reviews()->set_limit(5); }, 0},
      {"reply_review", [](auto &q) { q.mutable_reply_review()->set_review_id("r1"); }, 0},
      {"delete_reply_id", [](auto &q) { q.set_delete_reply_id("r1"); }, 0},
      {"submit false", [](auto &q) { q.set_submit(false); }, 2},
      {"release_now false", [](auto &q) { q.set_release_now(false); }, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().ClearRequests();
    v1::PublishAppStore req;
    c.set(req);
    auto r = request(req);
    EXPECT_TRUE(r.app_exists());
    EXPECT_EQ(r.app_id(), kApp);
    EXPECT_EQ(loads(), c.loads);
    // The answers that stand alone carry nothing of the listing.
    if (c.loads == 0) {
      EXPECT_FALSE(r.has_listing());
      EXPECT_EQ(r.checks_size(), 0);
      EXPECT_FALSE(r.has_version());
    } else {
      EXPECT_TRUE(r.has_version());
      EXPECT_EQ(r.locale(), "en-US");
    }
  }
}

// A failed first load stops the request before the operation; a failed
// operation keeps its text over a failed reload.
TEST_F(AsEntry, TheFirstFailureIsTheOneReported) {
  const std::string down = R"({"errors":[{"status":"500","detail":"Apple is down."}]})";
  store.Server().Script("GET", "/api/v1/apps/app%2F1/appStoreVersions", {StandIn::Reply::JSON(500, down)});
  v1::PublishAppStore req;
  req.set_create_version("2.0");
  auto r = request(req);
  EXPECT_EQ(r.error(), "Apple is down.");
  EXPECT_TRUE(r.app_exists());
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(sent("POST", "/v1/appStoreVersions").size(), 0u);

  // A build the app does not have cannot be attached.
  store.Server().ClearRequests();
  v1::PublishAppStore attach;
  attach.set_set_build_id("no-such-build");
  auto failed = request(attach);
  ASSERT_NE(failed.error(), "");
  EXPECT_EQ(failed.detail(), "");
  EXPECT_EQ(loads(), 2u);
  EXPECT_TRUE(failed.has_version());  // the reload still answers the state

  // The version is with App Review at the first load and the reload fails:
  // the operation's text stays.
  store.Server().ClearRequests();
  nlohmann::json waiting = {{"data",
                             {{{"type", "appStoreVersions"},
                               {"id", versionID},
                               {"attributes",
                                {{"platform", "IOS"},
                                 {"versionString", "1.0"},
                                 {"appStoreState", "WAITING_FOR_REVIEW"},
                                 {"createdDate", "2026-01-01T00:00:00Z"}}}}}}};
  store.Server().Script("GET", "/api/v1/apps/app%2F1/appStoreVersions",
                        {StandIn::Reply::JSON(200, waiting.dump()), StandIn::Reply::JSON(500, down)});
  auto both = request(attach);
  EXPECT_NE(both.error(), "");
  EXPECT_NE(both.error(), "Apple is down.");
  EXPECT_EQ(loads(), 2u);
}

// Pieces of an upload: the first one looks the app up, later ones are only
// taken, and the assembled file goes on every way out.
class AsEntryUpload : public AsEntry {
 protected:
  AsEntryUpload() {
    const char* old = getenv("TMPDIR");
    if (old != nullptr) oldTmp = old;
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  ~AsEntryUpload() override {
    m.reset();
    if (oldTmp) {
      setenv("TMPDIR", oldTmp->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  size_t tempFiles() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  static v1::PublishAppStore piece(const std::string& bundle, const std::string& id, const std::string& bytes,
                                   bool last) {
    v1::PublishAppStore q;
    q.set_bundle_id(bundle);
    auto* u = q.mutable_upload_attachment();
    u->set_upload_id(id);
    u->set_chunk(bytes);
    u->set_last(last);
    u->set_file_name("notes.txt");
    return q;
  }

  testsupport::TempDir tmp;
  std::optional<std::string> oldTmp;
};

TEST_F(AsEntryUpload, PiecesBeforeTheLastAreOnlyTaken) {
  auto first = m->AppStore(piece(kBundle, "u1", "first ", false));
  EXPECT_EQ(first.error(), "");
  EXPECT_TRUE(first.app_exists());
  EXPECT_EQ(first.upload_received(), "u1");
  EXPECT_EQ(lookups(), 1u);
  auto middle = m->AppStore(piece(kBundle, "u1", "middle ", false));
  EXPECT_EQ(middle.error(), "");
  v1::PublishAppStoreResult only;
  only.set_app_exists(true);
  only.set_upload_received("u1");
  EXPECT_EQ(middle.ShortDebugString(), only.ShortDebugString());
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(loads(), 0u);
  EXPECT_EQ(tempFiles(), 1u);

  // The last piece names a bundle App Store Connect does not know: nothing
  // is loaded and the assembled file is gone.
  auto last = m->AppStore(piece("com.quenlor.nobody", "u1", "last", true));
  EXPECT_FALSE(last.app_exists());
  EXPECT_EQ(last.error(), "");
  EXPECT_EQ(lookups(), 2u);
  EXPECT_EQ(loads(), 0u);
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(AsEntryUpload, AFirstPieceForAnUnknownAppIsNotKept) {
  auto r = m->AppStore(piece("com.quenlor.nobody", "u2", "bytes", false));
  EXPECT_FALSE(r.app_exists());
  EXPECT_EQ(r.upload_received(), "");
  EXPECT_EQ(r.error(), "");
  EXPECT_FALSE(piecePending(s(), "u2"));
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(AsEntryUpload, TheAssembledFileGoesAfterTheOperation) {
  // Whether the attachment can be made or not, the file does not stay.
  auto r = m->AppStore(piece(kBundle, "u3", "whole file", true));
  EXPECT_TRUE(r.app_exists());
  EXPECT_EQ(loads(), 2u);
  EXPECT_EQ(tempFiles(), 0u);
}

// A new listing language is the one the answer shows; a submission puts the
// app on the watch list.
TEST_F(AsEntry, AddedLocalesAreShownAndSubmittedAppsWatched) {
  v1::PublishAppStore add;
  add.set_locale("en-US");
  add.set_add_locale("de-DE");
  auto r = request(add);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.locale(), "de-DE");
  EXPECT_EQ(r.listing().locale(), "de-DE");
  EXPECT_NE(std::find(r.locales().begin(), r.locales().end(), "de-DE"), r.locales().end());

  std::string build = store.AddBuild({.appId = kApp, .version = "3", .uploadedDate = "2026-01-02T00:00:00Z"});
  store.EditVersion(versionID, [&](Store::AscVersion& v) { v.buildId = build; });
  v1::PublishAppStore submit;
  submit.set_submit(true);
  auto sent = request(submit);
  ASSERT_EQ(sent.error(), "");
  std::shared_lock lock(s().mu);
  auto& apps = s().stored.Apps;
  auto it = std::find_if(apps.begin(), apps.end(), [](const StoredApp& a) { return a.AppID == kBundle; });
  ASSERT_NE(it, apps.end());
  EXPECT_TRUE(it->Watch);
  EXPECT_EQ(it->Label, "Notes");
}

}  // namespace
}  // namespace quenlor::publish::astest
