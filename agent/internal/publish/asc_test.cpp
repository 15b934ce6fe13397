// App Store Connect requests against the stand-in, the JSON:API shapes and
// the query form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agent/internal/publish/core_testing.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"

namespace quenlor::publish {
namespace {

using coretest::Fixture;
using nlohmann::json;
using testsupport::StandIn;

TEST(AscReq, StatusesAndErrors) {
  Fixture f;
  const std::string big(5u << 20, 'x');
  struct Case {
    const char* name;
    StandIn::Reply reply;
    int status;
    std::string error;  // "" for success
    json out;           // what the record holds afterwards
  } cases[] = {
      {"decoded", StandIn::Reply::JSON(200, R"({"data": {"id": "1"}})"), 200, "", json{{"data", {{"id", "1"}}}}},
      {"empty 2xx body leaves the record", StandIn::Reply(204), 204, "", json{{"untouched", true}}},
      {"undecodable 2xx", StandIn::Reply(200, "{not json"), 200, "decode response: invalid JSON…",
       json{{"untouched", true}}},
      {"two details joined",
       StandIn::Reply::JSON(409, R"({"errors": [{"status": "409", "detail": "You cannot do that."},
           {"status": "409", "title": "A second reason."}]})"),
       409, "You cannot do that. A second reason.", json{{"untouched", true}}},
      {"plain 404", StandIn::Reply(404, " Not Found \n"), 404, "Not Found", json{{"untouched", true}}},
      // Only the first 4 MiB are read.
      {"limit", StandIn::Reply(500, big), 500, std::string(4u << 20, 'x'), json{{"untouched", true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.Script("GET", "/api/v1/things", {c.reply});
    json out{{"untouched", true}};
    Reply r = ascReq(f.s(), "tok", "GET", "/v1/things?limit=1", nullptr, &out);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else if (c.error.ends_with("…")) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(out, c.out);
  }
}

TEST(AscReq, RequestShapeAndNoAnswer) {
  Fixture f;
  f.store.Script("POST", "/api/v1/bundleIds", {StandIn::Reply::JSON(201, "{}")});
  json body{{"data", {{"type", "bundleIds"}}}};
  Reply r = ascReq(f.s(), "the-token", "POST", "/v1/bundleIds", &body, nullptr);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.status, 201);
  f.store.Script("GET", "/api/v1/apps", {StandIn::Reply::JSON(200, "{}")});
  EXPECT_TRUE(ascReq(f.s(), "the-token", "GET", "/v1/apps?x=1", nullptr, nullptr).ok());
  auto reqs = f.store.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer the-token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reqs[0].body), body);
  EXPECT_EQ(reqs[1].target, "/api/v1/apps?x=1");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  EXPECT_EQ(reqs[1].body, "");

  testsupport::ClosedPort closed;
  f.s().deps.endpoints.ascBase = closed.URL();
  r = ascReq(f.s(), "t", "GET", "/v1/apps", nullptr, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.ok());
}

TEST(AscReq, StopEndsTheRequest) {
  Fixture f;
  f.store.Route("GET", "/api/v1/slow", [&](const StandIn::Request&) {
    f.s().deps.stop.Raise();
    return StandIn::Reply(200, "{}").After(std::chrono::seconds(3));
  });
  auto start = std::chrono::steady_clock::now();
  Reply r = ascReq(f.s(), "t", "GET", "/v1/slow", nullptr, nullptr);
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

/// The pairs of a form-encoded query, decoded.
std::map<std::string, std::string> queryOf(const std::string& q) {
  std::map<std::string, std::string> m;
  for (const std::string& kv : base::Split(q, '&')) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    m[base::FormDecode(kv.substr(0, eq))] = base::FormDecode(kv.substr(eq + 1));
  }
  return m;
}

constexpr const char* kApp = R"({"data": [{"type": "apps", "id": "app1", "attributes": {"name": "Example", "bundleId": "com.example.app"}}]})";
constexpr const char* kVersions = R"({"data": [
    {"type": "appStoreVersions", "id": "v1", "attributes": {"platform": "IOS", "versionString": "1.9", "appStoreState": "READY_FOR_SALE"}},
    {"type": "appStoreVersions", "id": "v2", "attributes": {"platform": "IOS", "versionString": "1.10", "appStoreState": "PREPARE_FOR_SUBMISSION", "appVersionState": "PREPARE_FOR_SUBMISSION"}},
    {"type": "appStoreVersions", "id": "v3", "attributes": {"platform": "IOS", "versionString": "1.2.1", "appVersionState": "REPLACED_WITH_NEW_VERSION"}},
    {"type": "appStoreVersions", "id": "v4", "attributes": {"platform": "MAC_OS", "versionString": "3.0", "appStoreState": "READY_FOR_SALE"}},
    {"type": "appStoreVersions", "id": "v5", "attributes": {"versionString": "1.9.0", "appStoreState": "ACCEPTED"}}]})";

TEST(AppleAppStatus, AppBuildAndVersion) {
  Fixture f;
  f.SetApple();
  const char* withPre = R"({"data": [{"type": "builds", "id": "b1", "attributes": {"version": "42", "processingState": "VALID"},
      "relationships": {"preReleaseVersion": {"data": {"type": "preReleaseVersions", "id": "p2"}}}}],
      "included": [{"type": "builds", "id": "p2", "attributes": {"version": "wrong type"}},
                   {"type": "preReleaseVersions", "id": "p1", "attributes": {"version": "0.9"}},
                   {"type": "preReleaseVersions", "id": "p2", "attributes": {"version": "2.0"}}]})";
  const char* noPre = R"({"data": [{"type": "builds", "id": "b1", "attributes": {"version": "43", "processingState": "PROCESSING"},
      "relationships": {"preReleaseVersion": {"data": null}}}]})";
  struct Case {
    const char* name;
    std::string build_number;
    std::vector<StandIn::Reply> apps, builds;
    v1::PublishAppleAppStatusResult want;
  };
  auto result = [](bool exists, bool has_build, std::string version, std::string number, std::string state,
                   std::string detail) {
    v1::PublishAppleAppStatusResult r;
    r.set_exists(exists);
    if (exists) {
      r.set_app_id("app1");
      r.set_name("Example");
      r.set_released_version("1.9");
    }
    r.set_has_build(has_build);
    r.set_version(std::move(version));
    r.set_build_number(std::move(number));
    r.set_processing_state(std::move(state));
    r.set_detail(std::move(detail));
    return r;
  };
  std::vector<Case> cases = {
      {"no app", "", {StandIn::Reply::JSON(200, R"({"data": []})")}, {},
       result(false, false, "", "", "",
              "No app with this bundle id exists in App Store Connect yet — create it there (My Apps → +) before "
              "uploading.")},
      {"build with version", "", {StandIn::Reply::JSON(200, kApp)}, {StandIn::Reply::JSON(200, withPre)},
       result(true, true, "2.0", "42", "VALID", "")},
      {"build without version", "", {StandIn::Reply::JSON(200, kApp)}, {StandIn::Reply::JSON(200, noPre)},
       result(true, true, "", "43", "PROCESSING", "")},
      {"build not listed", "44", {StandIn::Reply::JSON(200, kApp)}, {StandIn::Reply::JSON(200, R"({"data": []})")},
       result(true, false, "", "", "", "build 44 is not listed yet")},
      {"no builds", "", {StandIn::Reply::JSON(200, kApp)}, {StandIn::Reply::JSON(200, R"({"data": []})")},
       result(true, false, "", "", "", "app record found; no builds uploaded yet")},
      {"builds fail", "", {StandIn::Reply::JSON(200, kApp)},
       {StandIn::Reply::JSON(500, R"({"errors": [{"detail": "Try later."}]})")},
       result(true, false, "", "", "", "app record found; build status unavailable: Try later.")},
  };
  f.store.Route("GET", "/api/v1/apps/app1/appStoreVersions", [&](const StandIn::Request&) {
    return StandIn::Reply::JSON(200, kVersions);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.ClearRequests();
    f.store.Script("GET", "/api/v1/apps", c.apps);
    if (!c.builds.empty()) f.store.Script("GET", "/api/v1/builds", c.builds);
    auto r = f.m->AppleAppStatus("com.example.app", c.build_number);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->DebugString(), c.want.DebugString());
    auto apps = f.store.RequestsTo("GET", "/api/v1/apps");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(queryOf(apps[0].query), (std::map<std::string, std::string>{
                                          {"filter[bundleId]", "com.example.app"}, {"limit", "1"},
                                          {"fields[apps]", "name,bundleId"}}));
    auto builds = f.store.RequestsTo("GET", "/api/v1/builds");
    if (c.builds.empty()) {
      EXPECT_TRUE(builds.empty());
      continue;
    }
    ASSERT_EQ(builds.size(), 1u);
    std::map<std::string, std::string> want = {{"filter[app]", "app1"},
                                               {"sort", "-uploadedDate"},
                                               {"limit", "1"},
                                               {"include", "preReleaseVersion"},
                                               {"fields[builds]", "version,processingState,preReleaseVersion"},
                                               {"fields[preReleaseVersions]", "version"}};
    if (!c.build_number.empty()) want["filter[version]"] = c.build_number;
    EXPECT_EQ(queryOf(builds[0].query), want);
  }

  // Refusals and a failed app lookup.
  f.store.Script("GET", "/api/v1/apps", {StandIn::Reply::JSON(401, R"({"errors": [{"detail": "Bad token."}]})")});
  auto failed = f.m->AppleAppStatus("com.example.app", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Bad token.");
  EXPECT_FALSE(IsInvalidArg(failed.error()));
  auto empty = f.m->AppleAppStatus("", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsInvalidArg(empty.error()));
  EXPECT_EQ(empty.error().message(), "bundle id is required");
  ASSERT_TRUE(f.m->DeleteCredential(v1::PUBLISH_PROVIDER_APPLE));
  auto none = f.m->AppleAppStatus("com.example.app", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsInvalidArg(none.error()));
  EXPECT_EQ(none.error().message(), "no App Store Connect credential configured");
}

TEST(ReleasedVersion, HighestClosedIOSVersion) {
  Fixture f;
  f.store.Script("GET", "/api/v1/apps/*", {StandIn::Reply::JSON(200, kVersions)});
  // 1.9 and 1.9.0 are equal: the first listed wins.
  EXPECT_EQ(releasedVersion(f.s(), "t", "a/b c"), "1.9");
  auto reqs = f.store.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/apps/a%2Fb%20c/appStoreVersions");
  EXPECT_EQ(queryOf(reqs[0].query),
            (std::map<std::string, std::string>{
                {"limit", "200"}, {"fields[appStoreVersions]", "platform,versionString,appStoreState,appVersionState"}}));
  f.store.Script("GET", "/api/v1/apps/*", {StandIn::Reply::JSON(200, R"({"data": [
      {"attributes": {"versionString": "2.0", "appStoreState": "PREPARE_FOR_SUBMISSION"}}]})")});
  EXPECT_EQ(releasedVersion(f.s(), "t", "a"), "");
  f.store.Script("GET", "/api/v1/apps/*", {StandIn::Reply(500, "down")});
  EXPECT_EQ(releasedVersion(f.s(), "t", "a"), "");
}

TEST(CompareVersions, DottedParts) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2", "2.0.0", 0},  {"2.0.1", "2.1", -1}, {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"1.x", "1.0", 0},
      {"", "0", 0},       {"1.-1", "1.0", -1},  {"+3", "3", 0},      {"10", "9.9.9", 1}, {"1.2.3", "1.2.4", -1},
      {"99999999999999999999", "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

TEST(RegisterBundleID, LookupThenRegistration) {
  Fixture f;
  auto st = registerBundleID(f.s(), "com.example.app", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no App Store Connect key stored");
  f.SetApple();
  struct Case {
    const char* name;
    std::string display;
    std::vector<StandIn::Reply> lookup, post;
    std::string error;   // "" for success
    std::string posted;  // the registration name, "" when no POST
  } cases[] = {
      {"registered already", "My App",
       {StandIn::Reply::JSON(200, R"({"data": [{"attributes": {"identifier": "com.example.APP"}},
                                               {"attributes": {"identifier": "com.example.app"}}]})")},
       {}, "", ""},
      {"blank name", "  ", {StandIn::Reply::JSON(200, R"({"data": []})")}, {StandIn::Reply::JSON(201, "{}")}, "",
       "com.example.app"},
      {"unsafe characters", "My App (Beta)!", {StandIn::Reply::JSON(200, R"({"data": []})")},
       {StandIn::Reply::JSON(201, "{}")}, "", "My App  Beta  "},
      {"lookup fails", "Émoji ✓", {StandIn::Reply(500, "down")}, {StandIn::Reply::JSON(201, "{}")}, "",
       " moji  "},
      {"other team", "X", {StandIn::Reply::JSON(200, R"({"data": []})")},
       {StandIn::Reply::JSON(409, R"({"errors": [{"detail": "An identifier with this value already exists."}]})")},
       "The app ID com.example.app belongs to another developer team. Give the app a different bundle ID and try "
       "again",
       "X"},
      {"refused", "X", {StandIn::Reply::JSON(200, R"({"data": []})")},
       {StandIn::Reply::JSON(403, R"({"errors": [{"detail": "Not allowed."}]})")},
       "Apple didn't register the app ID: Not allowed.", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.ClearRequests();
    f.store.Script("GET", "/api/v1/bundleIds", c.lookup);
    if (!c.post.empty()) f.store.Script("POST", "/api/v1/bundleIds", c.post);
    auto r = registerBundleID(f.s(), "com.example.app", c.display);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    auto gets = f.store.RequestsTo("GET", "/api/v1/bundleIds");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].query, "filter%5Bidentifier%5D=com.example.app&limit=50");
    auto posts = f.store.RequestsTo("POST", "/api/v1/bundleIds");
    if (c.posted.empty()) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json::parse(posts[0].body),
              json::parse(R"({"data": {"type": "bundleIds", "attributes": {"identifier": "com.example.app", "name": ")" +
                          c.posted + R"(", "platform": "IOS"}}})"));
  }
}

TEST(Apps, FindAndList) {
  Fixture f;
  f.store.Script("GET", "/api/v1/apps",
                 {StandIn::Reply::JSON(200, kApp), StandIn::Reply::JSON(200, R"({"data": []})"),
                  StandIn::Reply::JSON(403, R"({"errors": [{"detail": "Forbidden."}]})"),
                  StandIn::Reply::JSON(200, R"({"data": [
                      {"id": "1", "attributes": {"name": "Alpha", "bundleId": "com.a"}},
                      {"id": "2", "attributes": {"name": "No bundle"}},
                      {"id": "3", "attributes": {"name": "Beta", "bundleId": "com.b"}}]})")});
  auto found = ascFindApp(f.s(), "t", "com.example.app");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, "app1");
  EXPECT_EQ((*found)->name, "Example");
  auto none = ascFindApp(f.s(), "t", "com.none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto failed = ascFindApp(f.s(), "t", "com.x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Forbidden.");
  auto list = ascListApps(f.s(), "t");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name(), "Alpha");
  EXPECT_EQ((*list)[1].bundle_id(), "com.b");
  auto reqs = f.store.RequestsTo("GET", "/api/v1/apps");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].query, "filter%5BbundleId%5D=com.example.app&limit=1");
  EXPECT_EQ(reqs[3].target, "/api/v1/apps?fields[apps]=name,bundleId&sort=name&limit=200");
}

TEST(PlainTestFlightError, Rows) {
  testsupport::ClosedPort closed;
  Fixture f;
  f.s().deps.endpoints.ascBase = closed.URL();
  Reply refused = ascReq(f.s(), "t", "GET", "/v1/apps", nullptr, nullptr);
  ASSERT_FALSE(refused.ok());
  const std::string key = "The App Store Connect key isn’t allowed to do this. Keys Quenlor makes when you connect "
                          "with your Apple ID are.";
  const std::string reach = "Couldn’t reach Apple. Check this computer’s internet connection and try again.";
  struct Case {
    base::Error e;
    std::string want;
  } cases[] = {
      {InvalidArg("the upload timeout was passed"), "the upload timeout was passed"},
      {base::Error("FORBIDDEN.REQUIRED_AGREEMENTS_MISSING_OR_EXPIRED"), key},
      {base::Error("This request is not allowed for this role"), key},
      {base::Error("Insufficient permissions"), key},
      {base::Error("dial tcp: lookup api: no such host"), reach},
      {base::Error("GET https://x: could not resolve host: x"), reach},
      {base::Error("i/o timeout"), reach},
      {base::Error("GET https://x: timed out after 20s").WithKind(std::string(httpc::kTimeout)), reach},
      {refused.error(), reach},
      {base::Error("The build is invalid."), "The build is invalid."},
      {InvalidArg("forbidden words"), "forbidden words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.message());
    EXPECT_EQ(plainTestFlightError(c.e), c.want);
  }
}

TEST(ApplePrepareKey, WritesTheKeyForApplesTools) {
  Fixture f;
  auto none = f.m->ApplePrepareKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no App Store Connect credential configured");
  const std::string pem = f.SetApple("issuer-7", "KEY7ABC123");
  auto home = base::HomeDir();
  ASSERT_TRUE(home);
  const std::string dir = *home + "/.appstoreconnect/private_keys";
  const std::string file = dir + "/AuthKey_KEY7ABC123.p8";
  for (int i = 0; i < 2; i++) {
    auto r = f.m->ApplePrepareKey();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->key_id(), "KEY7ABC123");
    EXPECT_EQ(r->issuer_id(), "issuer-7");
    EXPECT_EQ(r->private_keys_dir(), dir);
    EXPECT_EQ(base::ReadFile(file).value_or(""), pem);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(base::ListNames(dir)->size(), 1u);  // no temporary file left
  struct Case {
    std::string key_id, pem, error;
  } cases[] = {
      {"", "pem", "stored App Store Connect key is incomplete"},
      {"KEY", "", "stored App Store Connect key is incomplete"},
      {"../../evil", "pem", "the stored App Store Connect key id can't be used as a file name"},
      {"KEY 1", "pem", "the stored App Store Connect key id can't be used as a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_id);
    {
      std::unique_lock l(f.s().mu);
      f.s().stored.Apple = std::make_shared<const AppleCred>(coretest::Cred("i", c.key_id, c.pem));
    }
    auto r = f.m->ApplePrepareKey();
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(base::ListNames(dir)->size(), 1u);
}

TEST(LoadVersions, OrderLiveAndInPreparation) {
  Fixture f;
  auto version = [](const char* id, const char* vs, const char* state, const char* created,
                    const char* platform = "IOS", bool store_state = false) {
    json a{{"versionString", vs}, {"createdDate", created}, {"platform", platform}};
    a[store_state ? "appStoreState" : "appVersionState"] = state;
    if (store_state) a["appVersionState"] = "";
    return json{{"type", "appStoreVersions"}, {"id", id}, {"attributes", a}};
  };
  struct Case {
    const char* name;
    std::vector<json> data;
    std::vector<std::string> order;  // ids, newest first
    std::string version, live;       // ids, "" for none
    bool released;
  } cases[] = {
      {"preparing over live",
       {version("old", "1.0", "REPLACED_WITH_NEW_VERSION", "2025-01-01T00:00:00Z"),
        version("new", "2.0", "PREPARE_FOR_SUBMISSION", "2025-03-01T00:00:00Z"),
        version("live", "1.1", "READY_FOR_SALE", "2025-02-01T00:00:00Z", "IOS", true),
        version("mac", "9.0", "PREPARE_FOR_SUBMISSION", "2025-04-01T00:00:00Z", "MAC_OS")},
       {"new", "live", "old"}, "new", "live", true},
      {"replaced is not live",
       {version("r", "1.1", "REPLACED_WITH_NEW_VERSION", "2025-03-01T00:00:00Z"),
        version("p", "1.2", "WAITING_FOR_REVIEW", "2025-02-01T00:00:00Z")},
       {"r", "p"}, "p", "", true},
      {"live first hides older",
       {version("l", "1.2", "READY_FOR_SALE", "2025-03-01T00:00:00Z"),
        version("p", "1.3", "PREPARE_FOR_SUBMISSION", "2025-02-01T00:00:00Z")},
       {"l", "p"}, "", "l", true},
      {"pending release", {version("w", "1.3", "PENDING_DEVELOPER_RELEASE", "2025-03-01T00:00:00Z")}, {"w"}, "w", "",
       false},
      {"equal dates by version",
       {version("a", "1.9", "PREPARE_FOR_SUBMISSION", "2025-03-01T00:00:00Z"),
        version("b", "1.10", "PREPARE_FOR_SUBMISSION", "2025-03-01T00:00:00Z")},
       {"b", "a"}, "b", "", false},
      {"none", {}, {}, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.ClearRequests();
    f.store.Script("GET", "/api/v1/apps/*", {StandIn::Reply::JSON(200, json{{"data", c.data}}.dump())});
    auto v = loadVersions(f.s(), "t", "app 1");
    ASSERT_TRUE(v) << v.error().message();
    std::vector<std::string> order;
    for (const auto& i : v->all) order.push_back(i.id());
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(v->version ? v->version->id() : "", c.version);
    EXPECT_EQ(v->live ? v->live->id() : "", c.live);
    EXPECT_EQ(v->releasedOnce, c.released);
    auto reqs = f.store.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v1/apps/app%201/appStoreVersions");
    EXPECT_EQ(queryOf(reqs[0].query),
              (std::map<std::string, std::string>{
                  {"filter[platform]", "IOS"}, {"include", "build,appStoreVersionPhasedRelease"}, {"limit", "20"}}));
  }
  // The fields of one version; the store state stands in for an empty version state.
  f.store.Script("GET", "/api/v1/apps/*",
                 {StandIn::Reply::JSON(
                     200, json{{"data", {version("x", "3.1", "READY_FOR_SALE", "2025-05-01T10:00:00Z", "IOS", true),
                                         version("y", "3.2", "REJECTED", "2025-06-01T10:00:00Z")}}}
                              .dump())});
  auto v = loadVersions(f.s(), "t", "a");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->all.size(), 2u);
  EXPECT_EQ(v->all[1].id(), "x");
  EXPECT_EQ(v->all[1].version_string(), "3.1");
  EXPECT_EQ(v->all[1].state(), "READY_FOR_SALE");
  EXPECT_EQ(v->all[1].created(), "2025-05-01T10:00:00Z");
  EXPECT_FALSE(v->all[1].editable());
  EXPECT_TRUE(v->all[0].editable());
  f.store.Script("GET", "/api/v1/apps/*", {StandIn::Reply::JSON(404, R"({"errors": [{"detail": "No app."}]})")});
  auto failed = loadVersions(f.s(), "t", "a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "No app.");
}

/// A Manager over the stores' stand-in, on the real clock (the stand-in
/// checks token times against its own).
struct StoresFixture {
  testsupport::TempDir dir;
  testsupport::StoreStandIn stores;
  std::unique_ptr<Manager> m;
  StoresFixture() {
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = stores.AscBase();
    d.endpoints.googleTokenURL = stores.TokenURL();
    m = std::make_unique<Manager>(std::move(d));
  }
};

TEST(AgainstTheStores, ChecksStatusAndRegistration) {
  StoresFixture f;
  auto key = testsupport::MakeAscKey(f.dir.path(), "STORE12345");
  auto other = testsupport::MakeAscKey(f.dir.path(), "OTHER12345");
  f.stores.AddAscKey("issuer-s", key.keyId, key.pem);
  v1::PublishCredentialSet set;
  set.mutable_apple()->set_issuer_id("issuer-s");
  set.mutable_apple()->set_p8_path(other.path);
  ASSERT_TRUE(f.m->SetCredential(set));
  // An unregistered key is refused in the store's words.
  auto refused = f.m->Validate(v1::PUBLISH_PROVIDER_APPLE);
  EXPECT_FALSE(refused.valid());
  EXPECT_TRUE(refused.detail().starts_with("rejected by App Store Connect (check issuer ID, key ID, and .p8): "))
      << refused.detail();
  set.mutable_apple()->set_p8_path(key.path);
  ASSERT_TRUE(f.m->SetCredential(set));
  auto ok = f.m->Validate(v1::PUBLISH_PROVIDER_APPLE);
  EXPECT_TRUE(ok.valid()) << ok.detail() << " " << base::ListText(f.stores.Refusals());

  std::string app = f.stores.AddApp({.id = "", .name = "Store App", .bundleId = "com.store.app"});
  std::string pre = f.stores.AddPreReleaseVersion({.id = "", .version = "1.4"});
  f.stores.AddBuild({.id = "", .appId = app, .version = "7", .processingState = "VALID",
                     .uploadedDate = "2025-01-01T00:00:00Z", .preReleaseVersionId = pre});
  f.stores.AddVersion({.id = "", .appId = app, .versionString = "1.3", .appStoreState = "READY_FOR_SALE",
                       .createdDate = "2024-12-01T00:00:00Z"});
  auto st = f.m->AppleAppStatus("com.store.app", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->exists());
  EXPECT_EQ(st->app_id(), app);
  EXPECT_EQ(st->name(), "Store App");
  EXPECT_EQ(st->build_number(), "7");
  EXPECT_EQ(st->version(), "1.4");
  EXPECT_EQ(st->released_version(), "1.3");
  auto missing = f.m->AppleAppStatus("com.store.none", "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists());

  f.stores.HoldBundleIdElsewhere("com.store.taken");
  auto taken = registerBundleID(f.m->state(), "com.store.taken", "Taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "The app ID com.store.taken belongs to another developer team. Give the app a different bundle ID and try "
            "again");
  ASSERT_TRUE(registerBundleID(f.m->state(), "com.store.new", "New (App)"));
  ASSERT_TRUE(registerBundleID(f.m->state(), "com.store.new", "New (App)"));
  auto ids = f.stores.BundleIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].identifier, "com.store.new");
  EXPECT_EQ(ids[0].name, "New  App ");

  auto token = ascToken(f.m->state(), *f.m->state().apple());
  ASSERT_TRUE(token);
  auto apps = ascListApps(f.m->state(), *token);
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ((*apps)[0].bundle_id(), "com.store.app");
  auto versions = loadVersions(f.m->state(), *token, app);
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_TRUE(versions->live);
  EXPECT_EQ(versions->live->version_string(), "1.3");
}

TEST(AgainstTheStores, GoogleServiceAccounts) {
  StoresFixture f;
  struct Case {
    const char* name;
    bool registered, pkcs1, own_uri;
    bool valid;
  } cases[] = {
      {"registered, default endpoint", true, false, false, true},
      {"registered, PKCS#1, token_uri", true, true, true, true},
      {"unknown account", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ServiceAccountOptions o;
    o.clientEmail = std::string(c.registered ? "ok" : "unknown") + (c.pkcs1 ? "1" : "8") + "@quenlor-test.iam.gserviceaccount.com";
    o.pkcs1 = c.pkcs1;
    if (c.own_uri) o.tokenUri = f.stores.TokenURL();
    auto sa = testsupport::MakeServiceAccount(f.dir.path(), o);
    if (c.registered) f.stores.AddServiceAccount(sa.clientEmail, sa.privateKeyPem);
    v1::PublishCredentialSet set;
    set.mutable_google()->set_service_account_json(sa.json);
    ASSERT_TRUE(f.m->SetCredential(set));
    auto r = f.m->Validate(v1::PUBLISH_PROVIDER_GOOGLE);
    EXPECT_EQ(r.valid(), c.valid) << r.detail() << " " << base::ListText(f.stores.Refusals());
    if (c.valid) {
      EXPECT_EQ(r.account(), "Google Play · " + sa.clientEmail + " · quenlor-test");
    } else {
      EXPECT_TRUE(r.detail().starts_with("Google rejected the service account: ")) << r.detail();
    }
  }
}

TEST(JsonAPI, ShapesAndRelationshipIDs) {
  json doc = json::parse(R"({
    "data": [{"type": "builds", "id": "b1", "attributes": {"version": "7", "n": 3},
              "relationships": {
                "preReleaseVersion": {"data": {"type": "preReleaseVersions", "id": "p1"}},
                "app": {"links": {}},
                "none": {"data": null},
                "empty": {"data": {"type": "x", "id": ""}},
                "groups": {"data": [{"type": "betaGroups", "id": "g1"}, {"type": "betaGroups", "id": "g2"}]},
                "nogroups": {"data": []},
                "odd": {"data": [1, 2]}}},
             "not a resource"],
    "included": [{"type": "preReleaseVersions", "id": "p1", "attributes": {"version": "1.2"}}],
    "meta": {"paging": {"total": 41, "limit": 1}},
    "links": {"next": "https://x/v1/builds?cursor=2"}})");
  JaList l = jaList(doc);
  ASSERT_EQ(l.Data.size(), 1u);
  ASSERT_EQ(l.Included.size(), 1u);
  EXPECT_EQ(l.Total, 41);
  EXPECT_EQ(l.Next, "https://x/v1/builds?cursor=2");
  const JaRes& b = l.Data[0];
  EXPECT_EQ(b.Type, "builds");
  EXPECT_EQ(b.ID, "b1");
  EXPECT_EQ(b.attr("version"), "7");
  EXPECT_EQ(b.attr("n"), "");
  EXPECT_EQ(b.attr("missing"), "");
  struct Case {
    const char* rel;
    std::vector<std::string> ids;
  } cases[] = {
      {"preReleaseVersion", {"p1"}}, {"app", {}},       {"none", {}}, {"empty", {}},
      {"groups", {"g1", "g2"}},      {"nogroups", {}}, {"odd", {}},  {"unknown", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(b.relIDs(c.rel), c.ids);
  }
  JaOne one = jaOne(json::parse(R"({"data": {"type": "apps", "id": "a1"}, "included": []})"));
  ASSERT_TRUE(one.Data);
  EXPECT_EQ(one.Data->ID, "a1");
  EXPECT_FALSE(jaOne(json::parse(R"({"data": null})")).Data);
  EXPECT_FALSE(jaOne(json::parse("[]")).Data);
}

TEST(FormQuery, KeysAscendingAndEscaped) {
  EXPECT_EQ(formQuery({{"limit", "50"}, {"filter[identifier]", "com.example.my app"}}),
            "filter%5Bidentifier%5D=com.example.my+app&limit=50");
  EXPECT_EQ(formQuery({}), "");
}

}  // namespace
}  // namespace quenlor::publish
