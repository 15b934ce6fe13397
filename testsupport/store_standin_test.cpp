// The stores' stand-in refuses what the stores refuse: tokens signed with
// the wrong key, for another key id or out of time; bad assertions; and it
// keeps a Play edit apart from the app until the edit is committed.
#include "testsupport/store_standin.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/store_keys.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {
namespace {

using json = nlohmann::json;
using Store = StoreStandIn;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A signature over SHA-256 of input with the PEM private key: DER as
// OpenSSL makes it, or r||s for ES256 when raw.
std::string Sign(const std::string& pem, const std::string& input, bool raw_ec) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(key, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!raw_ec) return sig;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return out;
}

std::string B64(const std::string& s) { return base::Base64Encode(s, base::kBase64RawURL); }

std::string Token(const std::string& header, const std::string& claims, const std::string& pem, bool raw_ec) {
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + B64(Sign(pem, input, raw_ec));
}

std::string AscToken(const std::string& kid, const std::string& issuer, const std::string& pem, int64_t iat,
                     int64_t exp) {
  return Token(json{{"alg", "ES256"}, {"kid", kid}, {"typ", "JWT"}}.dump(),
               json{{"aud", "appstoreconnect-v1"}, {"exp", exp}, {"iat", iat}, {"iss", issuer}}.dump(), pem, true);
}

struct Answer {
  int status = 0;
  json body;
};

Answer Call(const std::string& method, const std::string& url, const std::string& token, const std::string& body = "",
            const std::string& content_type = "application/json") {
  static httpc::Client client;
  httpc::Request req;
  req.method = method;
  req.url = url;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace_back("Content-Type", content_type);
  }
  auto res = client.Do(req);
  EXPECT_TRUE(res.has_value()) << url;
  if (!res) return {};
  return {res->status, res->body.empty() ? json() : json::parse(res->body, nullptr, false)};
}

class StoreStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MakeAscKey(dir_.path(), "KEY123ABCD");
    store_.AddAscKey("issuer-1", key_.keyId, key_.pem);
  }
  std::string Good() { return AscToken(key_.keyId, "issuer-1", key_.pem, Now(), Now() + 900); }
  Answer Asc(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Call(method, store_.AscBase() + path, Good(), body.is_null() ? "" : body.dump());
  }

  TempDir dir_;
  Store store_;
  AscKeyFile key_;
};

TEST_F(StoreStandInTest, AscTokens) {
  AscKeyFile other = MakeAscKey(dir_.path(), "OTHER99999");
  int64_t now = Now();
  struct Case {
    const char* name;
    std::string token;
    int status;
  } cases[] = {
      {"well signed", Good(), 200},
      {"signed by another key", AscToken(key_.keyId, "issuer-1", other.pem, now, now + 900), 401},
      {"unknown key id", AscToken("NOPE000000", "issuer-1", key_.pem, now, now + 900), 401},
      {"another issuer", AscToken(key_.keyId, "issuer-2", key_.pem, now, now + 900), 401},
      {"expired", AscToken(key_.keyId, "issuer-1", key_.pem, now - 1000, now - 100), 401},
      {"issued in the future", AscToken(key_.keyId, "issuer-1", key_.pem, now + 600, now + 900), 401},
      {"lives too long", AscToken(key_.keyId, "issuer-1", key_.pem, now, now + 1201), 401},
      {"DER signature",
       Token(json{{"alg", "ES256"}, {"kid", key_.keyId}, {"typ", "JWT"}}.dump(),
             json{{"aud", "appstoreconnect-v1"}, {"exp", now + 900}, {"iat", now}, {"iss", "issuer-1"}}.dump(),
             key_.pem, false),
       401},
      {"header members out of order",
       Token(R"({"kid":"KEY123ABCD","alg":"ES256","typ":"JWT"})",
             json{{"aud", "appstoreconnect-v1"}, {"exp", now + 900}, {"iat", now}, {"iss", "issuer-1"}}.dump(),
             key_.pem, true),
       401},
      {"wrong audience",
       Token(json{{"alg", "ES256"}, {"kid", key_.keyId}, {"typ", "JWT"}}.dump(),
             json{{"aud", "appstoreconnect-v2"}, {"exp", now + 900}, {"iat", now}, {"iss", "issuer-1"}}.dump(),
             key_.pem, true),
       401},
      {"no token", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("GET", store_.AscBase() + "/v1/apps?limit=1", c.token);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 401) {
      ASSERT_TRUE(a.body.is_object());
      EXPECT_EQ(a.body["errors"][0]["code"], "NOT_AUTHORIZED");
      EXPECT_EQ(a.body["errors"][0]["status"], "401");
    }
  }
  EXPECT_EQ(store_.Refusals().size(), std::size(cases) - 1);
}

TEST_F(StoreStandInTest, AscListsPageFilterAndInclude) {
  for (const char* name : {"Cobalt", "Amber", "Birch"})
    store_.AddApp({.id = "", .name = name, .bundleId = std::string("com.example.") + base::ToLower(name)});
  Answer page = Asc("GET", "/v1/apps?fields%5Bapps%5D=name,bundleId&sort=name&limit=2");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.body["data"].size(), 2u);
  EXPECT_EQ(page.body["data"][0]["attributes"], (json{{"bundleId", "com.example.amber"}, {"name", "Amber"}}));
  EXPECT_EQ(page.body["data"][1]["attributes"]["name"], "Birch");
  EXPECT_EQ(page.body["meta"]["paging"]["total"], 3);
  ASSERT_TRUE(page.body["links"]["next"].is_string());
  Answer next = Call("GET", page.body["links"]["next"], Good());
  ASSERT_EQ(next.status, 200);
  ASSERT_EQ(next.body["data"].size(), 1u);
  EXPECT_EQ(next.body["data"][0]["attributes"]["name"], "Cobalt");
  EXPECT_FALSE(next.body["links"].contains("next"));

  // The app list as the agent asks for it, brackets unescaped.
  Answer all = Asc("GET", "/v1/apps?fields[apps]=name,bundleId&sort=name&limit=200");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["data"].size(), 3u);

  Answer one = Asc("GET", "/v1/apps?filter%5BbundleId%5D=com.example.birch&limit=1");
  ASSERT_EQ(one.body["data"].size(), 1u);
  std::string app_id = one.body["data"][0]["id"];

  std::string pre = store_.AddPreReleaseVersion({.id = "", .version = "1.4"});
  store_.AddBuild({.id = "b-old", .appId = app_id, .version = "40", .uploadedDate = "2026-01-01T00:00:00Z"});
  store_.AddBuild({.id = "b-new",
                   .appId = app_id,
                   .version = "41",
                   .uploadedDate = "2026-02-01T00:00:00Z",
                   .preReleaseVersionId = pre});
  Answer builds = Asc("GET", "/v1/builds?filter%5Bapp%5D=" + app_id +
                                 "&sort=-uploadedDate&limit=1&include=preReleaseVersion"
                                 "&fields%5Bbuilds%5D=version,processingState,preReleaseVersion");
  ASSERT_EQ(builds.status, 200);
  EXPECT_EQ(builds.body["data"][0]["id"], "b-new");
  EXPECT_EQ(builds.body["data"][0]["relationships"]["preReleaseVersion"]["data"]["id"], pre);
  EXPECT_EQ(builds.body["included"][0]["attributes"]["version"], "1.4");
  // Without include the relationship carries links only, as App Store Connect answers.
  Answer bare = Asc("GET", "/v1/builds?filter%5Bapp%5D=" + app_id + "&sort=-uploadedDate&limit=1");
  EXPECT_FALSE(bare.body["data"][0]["relationships"]["preReleaseVersion"].contains("data"));

  struct Bad {
    std::string path;
    int status;
    std::string code;
  } bad[] = {
      {"/v1/apps?filter%5BbundleID%5D=x", 400, "PARAMETER_ERROR.ILLEGAL"},
      {"/v1/apps?limit=201", 400, "PARAMETER_ERROR.INVALID"},
      {"/v1/apps?fields%5Bapps%5D=title", 400, "PARAMETER_ERROR.INVALID"},
      {"/v1/apps/999/appStoreVersions", 404, "NOT_FOUND"},
      {"/v1/nothing", 404, "NOT_FOUND"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    Answer a = Asc("GET", b.path);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body["errors"][0]["code"], b.code);
  }
}

TEST_F(StoreStandInTest, AscSubmissionAndBodies) {
  std::string app = store_.AddApp({.id = "", .name = "Notes", .bundleId = "com.example.notes"});
  std::string no_build = store_.AddVersion({.id = "", .appId = app, .versionString = "1.0"});
  std::string build = store_.AddBuild({.id = "", .appId = app, .version = "7"});
  std::string ready = store_.AddVersion({.id = "", .appId = app, .versionString = "1.1", .buildId = build});
  auto rel = [](const char* type, const std::string& id) { return json{{"data", {{"type", type}, {"id", id}}}}; };

  Answer none = Asc("GET", "/v1/appStoreVersions/" + ready + "/appStoreVersionPhasedRelease");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["data"].is_null());
  Answer pr = Asc("POST", "/v1/appStoreVersionPhasedReleases",
                  {{"data",
                    {{"type", "appStoreVersionPhasedReleases"},
                     {"attributes", {{"phasedReleaseState", "ACTIVE"}}},
                     {"relationships", {{"appStoreVersion", rel("appStoreVersions", ready)}}}}}});
  ASSERT_EQ(pr.status, 201);
  std::string pr_id = pr.body["data"]["id"];
  Answer paused = Asc("PATCH", "/v1/appStoreVersionPhasedReleases/" + pr_id,
                      {{"data",
                        {{"type", "appStoreVersionPhasedReleases"},
                         {"id", pr_id},
                         {"attributes", {{"phasedReleaseState", "PAUSE"}}}}}});
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(store_.PhasedReleaseOf(ready)->phasedReleaseState, "ACTIVE");

  Answer sub = Asc("POST", "/v1/reviewSubmissions",
                   {{"data",
                     {{"type", "reviewSubmissions"},
                      {"attributes", {{"platform", "IOS"}}},
                      {"relationships", {{"app", rel("apps", app)}}}}}});
  ASSERT_EQ(sub.status, 201);
  std::string sub_id = sub.body["data"]["id"];
  Answer second = Asc("POST", "/v1/reviewSubmissions",
                      {{"data",
                        {{"type", "reviewSubmissions"},
                         {"attributes", {{"platform", "IOS"}}},
                         {"relationships", {{"app", rel("apps", app)}}}}}});
  EXPECT_EQ(second.status, 409);
  auto item = [&](const std::string& version) {
    return Asc("POST", "/v1/reviewSubmissionItems",
               {{"data",
                 {{"type", "reviewSubmissionItems"},
                  {"relationships",
                   {{"reviewSubmission", rel("reviewSubmissions", sub_id)},
                    {"appStoreVersion", rel("appStoreVersions", version)}}}}}});
  };
  Answer without_build = item(no_build);
  EXPECT_EQ(without_build.status, 409);
  EXPECT_TRUE(without_build.body["errors"][0]["meta"]["associatedErrors"].is_object());
  ASSERT_EQ(item(ready).status, 201);
  Answer wrong_id =
      Asc("PATCH", "/v1/reviewSubmissions/" + sub_id,
          {{"data", {{"type", "reviewSubmissions"}, {"id", "other"}, {"attributes", {{"submitted", true}}}}}});
  EXPECT_EQ(wrong_id.status, 409);
  EXPECT_FALSE(store_.ReviewSubmissions()[0].submitted);
  Answer done = Asc("PATCH", "/v1/reviewSubmissions/" + sub_id,
                    {{"data", {{"type", "reviewSubmissions"}, {"id", sub_id}, {"attributes", {{"submitted", true}}}}}});
  ASSERT_EQ(done.status, 200);
  auto subs = store_.ReviewSubmissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].submitted);
  ASSERT_EQ(subs[0].items.size(), 1u);
  EXPECT_EQ(subs[0].items[0].versionId, ready);

  // Bundle ids: one of the team's, one another team holds.
  store_.AddBundleId({.id = "", .identifier = "com.example.notes", .name = "Notes"});
  store_.HoldBundleIdElsewhere("com.other.app");
  Answer found = Asc("GET", "/v1/bundleIds?filter%5Bidentifier%5D=com.example.notes&limit=50");
  EXPECT_EQ(found.body["data"][0]["attributes"]["identifier"], "com.example.notes");
  auto reg = [&](const std::string& ident, const std::string& name) {
    return Asc(
        "POST", "/v1/bundleIds",
        {{"data",
          {{"type", "bundleIds"}, {"attributes", {{"identifier", ident}, {"name", name}, {"platform", "IOS"}}}}}});
  };
  EXPECT_EQ(reg("com.other.app", "Other").status, 409);
  EXPECT_EQ(reg("com.example.new", "New & shiny").status, 409);
  EXPECT_EQ(reg("com.example.new", "New shiny").status, 201);
  EXPECT_EQ(store_.BundleIds().size(), 2u);
  Answer wrong_type = Asc("POST", "/v1/bundleIds", {{"data", {{"type", "bundleId"}, {"attributes", json::object()}}}});
  EXPECT_EQ(wrong_type.status, 409);
}

TEST_F(StoreStandInTest, AscVersionsAndLocalizations) {
  std::string app = store_.AddApp({.id = "", .name = "Notes", .bundleId = "com.example.notes"});
  std::string build = store_.AddBuild({.id = "", .appId = app, .version = "9"});
  std::string live = store_.AddVersion({.id = "",
                                        .appId = app,
                                        .versionString = "1.0",
                                        .appStoreState = "READY_FOR_SALE",
                                        .appVersionState = "READY_FOR_DISTRIBUTION",
                                        .createdDate = "2026-01-01T00:00:00Z",
                                        .buildId = build});
  store_.AddVersion({.id = "", .appId = app, .platform = "MAC_OS", .versionString = "1.0"});
  std::string next = store_.AddVersion({.id = "", .appId = app, .versionString = "1.1"});
  store_.AddPhasedRelease({.id = "", .versionId = live, .phasedReleaseState = "COMPLETE"});

  Answer list = Asc("GET", "/v1/apps/" + app +
                               "/appStoreVersions?filter%5Bplatform%5D=IOS&include=build%2CappStoreVersionPhasedRelease"
                               "&limit=20");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 2u);
  const json& first = list.body["data"][0];
  EXPECT_EQ(first["id"], live);
  EXPECT_EQ(first["attributes"]["appVersionState"], "READY_FOR_DISTRIBUTION");
  EXPECT_EQ(first["relationships"]["build"]["data"]["id"], build);
  EXPECT_EQ(first["relationships"]["appStoreVersionPhasedRelease"]["data"]["type"], "appStoreVersionPhasedReleases");
  EXPECT_TRUE(list.body["data"][1]["attributes"]["appVersionState"].is_null());
  EXPECT_TRUE(list.body["data"][1]["relationships"]["build"]["data"].is_null());
  ASSERT_EQ(list.body["included"].size(), 2u);
  EXPECT_EQ(list.body["included"][0]["type"], "builds");
  EXPECT_EQ(list.body["included"][1]["attributes"]["phasedReleaseState"], "COMPLETE");

  // An id that needs escaping reaches its record through its escaped segment.
  store_.AddLocalization(
      {.id = "loc/en us", .versionId = next, .locale = "en-US", .attributes = {{"keywords", "old"}}});
  store_.AddLocalization({.id = "", .versionId = live, .locale = "en-US"});
  Answer locs = Asc("GET", "/v1/appStoreVersions/" + next + "/appStoreVersionLocalizations?limit=50");
  ASSERT_EQ(locs.body["data"].size(), 1u);
  EXPECT_EQ(locs.body["data"][0]["attributes"]["keywords"], "old");
  EXPECT_TRUE(locs.body["data"][0]["attributes"]["description"].is_null());
  std::string live_loc =
      Asc("GET", "/v1/appStoreVersions/" + live + "/appStoreVersionLocalizations").body["data"][0]["id"];

  auto patch = [&](const std::string& id, const json& attrs) {
    return Asc("PATCH", "/v1/appStoreVersionLocalizations/" + base::PercentEncode(id),
               {{"data", {{"type", "appStoreVersionLocalizations"}, {"id", id}, {"attributes", attrs}}}});
  };
  struct Case {
    const char* name;
    std::string id;
    json attrs;
    int status;
  } cases[] = {
      {"texts of the version in work", "loc/en us", {{"description", "New"}, {"keywords", "a,b"}}, 200},
      {"nothing to change", "loc/en us", json::object(), 200},
      {"a name is not a version text", "loc/en us", {{"name", "Notes"}}, 409},
      {"keywords too long", "loc/en us", {{"keywords", std::string(101, 'k')}}, 409},
      {"a number", "loc/en us", {{"description", 5}}, 409},
      {"the live version's description", live_loc, {{"description", "Changed"}}, 409},
      {"the live version's promotional text", live_loc, {{"promotionalText", "Now with tags"}}, 200},
      {"no such localization", "missing", {{"description", "x"}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch(c.id, c.attrs).status, c.status);
  }
  auto loc = store_.Localization(next, "en-US");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->attributes, (std::map<std::string, std::string>{{"description", "New"}, {"keywords", "a,b"}}));
  EXPECT_EQ(store_.Localization(live, "en-US")->attributes,
            (std::map<std::string, std::string>{{"promotionalText", "Now with tags"}}));
}

// ---- TestFlight ----

class TestFlightStandInTest : public StoreStandInTest {
 protected:
  void SetUp() override {
    StoreStandInTest::SetUp();
    app_ = store_.AddApp({.id = "", .name = "Notes", .bundleId = "com.example.notes"});
  }
  static json One(const char* type, const std::string& id) { return {{"type", type}, {"id", id}}; }
  static json Linkages(const char* type, const std::vector<std::string>& ids) {
    json data = json::array();
    for (const auto& id : ids) data.push_back(One(type, id));
    return {{"data", data}};
  }
  // A JSON:API body of a new resource of the type.
  static json New(const char* type, const json& attrs, const json& rels = json::object()) {
    json d = {{"type", type}, {"attributes", attrs}};
    if (!rels.empty()) d["relationships"] = rels;
    return {{"data", d}};
  }
  json ToApp() const { return {{"app", {{"data", One("apps", app_)}}}}; }
  // Every page of a list, following links.next as the agent does.
  std::vector<json> AllPages(const std::string& path, int* total = nullptr) {
    std::vector<json> out;
    std::string url = store_.AscBase() + path;
    for (int pages = 0; pages < 20 && !url.empty(); pages++) {
      Answer a = Call("GET", url, Good());
      EXPECT_EQ(a.status, 200) << url;
      if (a.status != 200) break;
      for (const auto& r : a.body["data"]) out.push_back(r);
      if (total != nullptr) *total = a.body["meta"]["paging"]["total"];
      url = "";
      if (a.body["links"].contains("next")) {
        std::string next = a.body["links"]["next"];
        EXPECT_TRUE(base::HasPrefix(next, store_.AscBase() + "/v1/")) << next;
        url = next;
      }
    }
    return out;
  }

  std::string app_;
};

TEST_F(TestFlightStandInTest, GroupsAndTesters) {
  store_.AddUser({.id = "", .username = "Ana@Example.com", .firstName = "Ana", .lastName = "Lind"});
  Answer made =
      Asc("POST", "/v1/betaGroups",
          New("betaGroups", {{"name", "Team"}, {"isInternalGroup", true}, {"hasAccessToAllBuilds", true}}, ToApp()));
  ASSERT_EQ(made.status, 201);
  std::string team = made.body["data"]["id"];
  EXPECT_EQ(made.body["data"]["attributes"]["hasAccessToAllBuilds"], true);
  std::string outside =
      Asc("POST", "/v1/betaGroups", New("betaGroups", {{"name", "Testers"}}, ToApp())).body["data"]["id"];

  struct Bad {
    const char* name;
    std::string method, path;
    json body;
    int status;
    std::string code;
  } bad[] = {
      {"no name", "POST", "/v1/betaGroups", New("betaGroups", json::object(), ToApp()), 409,
       "ENTITY_ERROR.ATTRIBUTE.REQUIRED"},
      {"a name taken", "POST", "/v1/betaGroups", New("betaGroups", {{"name", "Testers"}}, ToApp()), 409,
       "ENTITY_ERROR.ATTRIBUTE.INVALID"},
      {"no app", "POST", "/v1/betaGroups", New("betaGroups", {{"name", "Beta"}}), 409,
       "ENTITY_ERROR.RELATIONSHIP.REQUIRED"},
      {"all builds for an outside group", "POST", "/v1/betaGroups",
       New("betaGroups", {{"name", "Beta"}, {"hasAccessToAllBuilds", true}}, ToApp()), 409,
       "ENTITY_ERROR.ATTRIBUTE.INVALID"},
      {"unknown attribute", "POST", "/v1/betaGroups", New("betaGroups", {{"title", "Beta"}}, ToApp()), 409,
       "ENTITY_ERROR.ATTRIBUTE.UNKNOWN"},
      {"wrong type", "POST", "/v1/betaGroups", New("betaGroup", {{"name", "Beta"}}, ToApp()), 409,
       "ENTITY_ERROR.TYPE_MISMATCH"},
      {"link flag as text",
       "PATCH",
       "/v1/betaGroups/" + outside,
       {{"data", {{"type", "betaGroups"}, {"id", outside}, {"attributes", {{"publicLinkEnabled", "true"}}}}}},
       409,
       "ENTITY_ERROR.ATTRIBUTE.TYPE"},
      {"a link for a team group",
       "PATCH",
       "/v1/betaGroups/" + team,
       {{"data", {{"type", "betaGroups"}, {"id", team}, {"attributes", {{"publicLinkEnabled", true}}}}}},
       409,
       "ENTITY_ERROR.ATTRIBUTE.INVALID"},
      {"another id in the body",
       "PATCH",
       "/v1/betaGroups/" + outside,
       {{"data", {{"type", "betaGroups"}, {"id", team}, {"attributes", json::object()}}}},
       409,
       "ENTITY_ERROR.ID_MISMATCH"},
      {"no such group", "DELETE", "/v1/betaGroups/nope", nullptr, 404, "NOT_FOUND"},
      {"groups of no app", "GET", "/v1/apps/nope/betaGroups", nullptr, 404, "NOT_FOUND"},
      {"unknown parameter", "GET", "/v1/apps/" + app_ + "/betaGroups?filter%5Bapp%5D=" + app_, nullptr, 400,
       "PARAMETER_ERROR.ILLEGAL"},
      {"a tester without a group", "POST", "/v1/betaTesters", New("betaTesters", {{"email", "kim@example.com"}}), 409,
       "ENTITY_ERROR.RELATIONSHIP.REQUIRED"},
      {"a tester of two addresses", "POST", "/v1/betaTesters",
       New("betaTesters", {{"email", "a@example.com, b@example.com"}},
           {{"betaGroups", Linkages("betaGroups", {outside})}}),
       409, "ENTITY_ERROR.ATTRIBUTE.INVALID"},
      {"a team group for a non-member", "POST", "/v1/betaTesters",
       New("betaTesters", {{"email", "kim@example.com"}}, {{"betaGroups", Linkages("betaGroups", {team})}}), 409,
       "ENTITY_ERROR.RELATIONSHIP.INVALID"},
      {"testers as one resource",
       "POST",
       "/v1/betaGroups/" + outside + "/relationships/betaTesters",
       {{"data", One("betaTesters", "x")}},
       409,
       "ENTITY_ERROR"},
      {"a tester that does not exist", "POST", "/v1/betaGroups/" + outside + "/relationships/betaTesters",
       Linkages("betaTesters", {"nope"}), 409, "ENTITY_ERROR.RELATIONSHIP.INVALID"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Answer a = Asc(b.method, b.path, b.body);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body["errors"][0]["code"], b.code);
  }

  // The public link: made when first switched on, its limit kept.
  Answer on = Asc(
      "PATCH", "/v1/betaGroups/" + outside,
      {{"data",
        {{"type", "betaGroups"},
         {"id", outside},
         {"attributes", {{"publicLinkEnabled", true}, {"publicLinkLimitEnabled", true}, {"publicLinkLimit", 25}}}}}});
  ASSERT_EQ(on.status, 200);
  std::string link = on.body["data"]["attributes"]["publicLink"];
  EXPECT_TRUE(base::HasPrefix(link, "https://testflight.apple.com/join/")) << link;
  EXPECT_EQ(store_.BetaGroup(outside)->publicLinkLimit, 25);
  Answer groups = Asc("GET", "/v1/apps/" + app_ + "/betaGroups?limit=50");
  ASSERT_EQ(groups.body["data"].size(), 2u);
  EXPECT_EQ(groups.body["data"][0]["attributes"]["isInternalGroup"], true);
  EXPECT_EQ(groups.body["data"][1]["attributes"]["publicLink"], link);
  EXPECT_EQ(groups.body["data"][1]["attributes"]["publicLinkLimit"], 25);

  // Testers: a second address that differs in letter case is the same tester.
  Answer kim = Asc("POST", "/v1/betaTesters",
                   New("betaTesters", {{"email", "kim@example.com"}, {"firstName", "Kim"}},
                       {{"betaGroups", Linkages("betaGroups", {outside})}}));
  ASSERT_EQ(kim.status, 201);
  std::string kim_id = kim.body["data"]["id"];
  EXPECT_EQ(kim.body["data"]["attributes"]["state"], "NOT_INVITED");
  EXPECT_TRUE(kim.body["data"]["attributes"]["lastName"].is_null());
  Answer again =
      Asc("POST", "/v1/betaTesters",
          New("betaTesters", {{"email", "KIM@example.com"}}, {{"betaGroups", Linkages("betaGroups", {team})}}));
  EXPECT_EQ(again.status, 409);
  Answer found = Asc("GET", "/v1/betaTesters?filter%5Bemail%5D=kim%40example.com&limit=1");
  ASSERT_EQ(found.body["data"].size(), 1u);
  EXPECT_EQ(found.body["data"][0]["id"], kim_id);
  // A member of the team may join the team group, by address in any case.
  Answer ana =
      Asc("POST", "/v1/betaTesters",
          New("betaTesters", {{"email", "ana@example.com"}}, {{"betaGroups", Linkages("betaGroups", {team})}}));
  ASSERT_EQ(ana.status, 201);
  std::string ana_id = ana.body["data"]["id"];
  EXPECT_EQ(
      Asc("POST", "/v1/betaGroups/" + outside + "/relationships/betaTesters", Linkages("betaTesters", {ana_id})).status,
      204);

  // A group's testers in pages; the count through the relationship.
  for (int i = 0; i < 3; i++) {
    std::string id = store_.AddBetaTester({.id = "", .email = "t" + std::to_string(i) + "@example.com"});
    ASSERT_EQ(
        Asc("POST", "/v1/betaGroups/" + outside + "/relationships/betaTesters", Linkages("betaTesters", {id})).status,
        204);
  }
  int total = 0;
  auto testers = AllPages("/v1/betaGroups/" + outside + "/betaTesters?limit=2", &total);
  ASSERT_EQ(testers.size(), 5u);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(testers[0]["attributes"]["firstName"], "Kim");
  EXPECT_EQ(testers[1]["id"], ana_id);
  Answer by_email = Asc("GET", "/v1/betaTesters?filter%5Bapps%5D=" + app_ + "&sort=-email&limit=2");
  ASSERT_EQ(by_email.body["data"].size(), 2u);
  EXPECT_EQ(by_email.body["data"][0]["attributes"]["email"], "t2@example.com");
  EXPECT_EQ(by_email.body["meta"]["paging"]["total"], 5);
  Answer count = Asc("GET", "/v1/betaGroups/" + outside + "/relationships/betaTesters?limit=1");
  ASSERT_EQ(count.status, 200);
  EXPECT_EQ(count.body["data"].size(), 1u);
  EXPECT_EQ(count.body["data"][0], One("betaTesters", kim_id));
  EXPECT_EQ(count.body["meta"]["paging"]["total"], 5);
  EXPECT_EQ(Asc("GET", "/v1/betaGroups/" + outside + "/relationships/builds?limit=1").body["data"].size(), 0u);

  // Invitations are recorded for testers of the app only.
  auto invite = [&](const std::string& tester) {
    return Asc(
        "POST", "/v1/betaTesterInvitations",
        {{"data",
          {{"type", "betaTesterInvitations"},
           {"relationships",
            {{"app", {{"data", One("apps", app_)}}}, {"betaTester", {{"data", One("betaTesters", tester)}}}}}}}});
  };
  EXPECT_EQ(invite(kim_id).status, 201);
  std::string stranger = store_.AddBetaTester({.id = "", .email = "x@example.com"});
  EXPECT_EQ(invite(stranger).status, 409);
  EXPECT_EQ(invite("nope").status, 409);
  ASSERT_EQ(store_.BetaInvitations().size(), 1u);
  EXPECT_EQ(store_.BetaInvitations()[0].testerId, kim_id);

  // Removing a tester from the app takes it out of the app's groups.
  EXPECT_EQ(Asc("DELETE", "/v1/betaTesters/" + kim_id + "/relationships/apps", Linkages("apps", {app_})).status, 204);
  EXPECT_TRUE(store_.BetaTesterByEmail("kim@example.com")->appIds.empty());
  auto left = store_.BetaGroup(outside)->testerIds;
  EXPECT_EQ(std::count(left.begin(), left.end(), kim_id), 0);
  EXPECT_EQ(Asc("DELETE", "/v1/betaTesters/nope/relationships/apps", Linkages("apps", {app_})).status, 404);

  EXPECT_EQ(Asc("DELETE", "/v1/betaGroups/" + team).status, 204);
  EXPECT_EQ(Asc("GET", "/v1/apps/" + app_ + "/betaGroups").body["data"].size(), 1u);
}

TEST_F(TestFlightStandInTest, BuildsWithTheirBetaRecords) {
  std::string pre = store_.AddPreReleaseVersion({.id = "", .version = "2.0"});
  std::string old_build = store_.AddBuild({.id = "",
                                           .appId = app_,
                                           .version = "40",
                                           .uploadedDate = "2026-01-01T00:00:00Z",
                                           .preReleaseVersionId = pre,
                                           .iconTemplateUrl = "https://icons.example/{w}x{h}bb.{f}",
                                           .betaReviewState = "APPROVED",
                                           .usage = {{.crashCount = 1, .installCount = 3}, {.installCount = 2}}});
  std::string outside = store_.AddBetaGroup({.id = "", .appId = app_, .name = "Testers", .buildIds = {old_build}});
  for (int i = 0; i < 3; i++)
    store_.AddBetaGroup({.id = "", .appId = app_, .name = "G" + std::to_string(i), .buildIds = {old_build}});
  store_.AddBetaBuildLocalization({.id = "", .buildId = old_build, .locale = "de-DE", .whatsNew = "Neu"});
  std::string en = store_.AddBetaBuildLocalization({.id = "", .buildId = old_build, .whatsNew = "New"});

  // A finished upload: processing for one listing, then valid.
  std::string fresh = store_.UploadBuild("com.example.notes", "2.0", "41");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(store_.UploadBuild("com.example.other", "1.0", "1"), "");
  const std::string query =
      "/v1/builds?filter%5Bapp%5D=" + app_ +
      "&include=preReleaseVersion%2CbuildBetaDetail%2CbetaAppReviewSubmission%2CbetaBuildLocalizations%2CbetaGroups"
      "&limit=6&limit%5BbetaBuildLocalizations%5D=50&limit%5BbetaGroups%5D=2&sort=-uploadedDate";
  Answer first = Asc("GET", query);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body["data"].size(), 2u);
  EXPECT_EQ(first.body["data"][0]["id"], fresh);
  EXPECT_EQ(first.body["data"][0]["attributes"]["processingState"], "PROCESSING");
  EXPECT_TRUE(first.body["data"][0]["relationships"]["betaAppReviewSubmission"]["data"].is_null());
  Answer second = Asc("GET", query);
  EXPECT_EQ(second.body["data"][0]["attributes"]["processingState"], "VALID");
  // Both builds of version 2.0 share its preReleaseVersion.
  EXPECT_EQ(second.body["data"][0]["relationships"]["preReleaseVersion"]["data"]["id"], pre);

  const json& b = second.body["data"][1];
  EXPECT_EQ(b["attributes"]["iconAssetToken"]["templateUrl"], "https://icons.example/{w}x{h}bb.{f}");
  EXPECT_EQ(b["relationships"]["buildBetaDetail"]["data"], One("buildBetaDetails", old_build));
  EXPECT_EQ(b["relationships"]["betaBuildLocalizations"]["data"].size(), 2u);
  EXPECT_EQ(b["relationships"]["betaBuildLocalizations"]["data"][1]["id"], en);
  // limit[betaGroups] cuts the list and says how many there are.
  ASSERT_EQ(b["relationships"]["betaGroups"]["data"].size(), 2u);
  EXPECT_EQ(b["relationships"]["betaGroups"]["data"][0]["id"], outside);
  EXPECT_EQ(b["relationships"]["betaGroups"]["meta"]["paging"]["total"], 4);
  std::map<std::string, json> included;
  for (const auto& r : second.body["included"])
    included[r["type"].get<std::string>() + "|" + r["id"].get<std::string>()] = r;
  EXPECT_EQ(included["preReleaseVersions|" + pre]["attributes"]["version"], "2.0");
  EXPECT_EQ(included["buildBetaDetails|" + old_build]["attributes"]["externalBuildState"], "READY_FOR_BETA_SUBMISSION");
  EXPECT_EQ(included["betaAppReviewSubmissions|" + old_build]["attributes"]["betaReviewState"], "APPROVED");
  EXPECT_EQ(included["betaBuildLocalizations|" + en]["attributes"]["whatsNew"], "New");
  EXPECT_EQ(included["betaGroups|" + outside]["attributes"]["name"], "Testers");
  EXPECT_EQ(included.size(), 8u);  // preRelease, 2 details, review, 2 localizations, 2 groups

  Answer by_number = Asc("GET", "/v1/builds?filter%5Bapp%5D=" + app_ + "&filter%5Bversion%5D=40&limit=1");
  ASSERT_EQ(by_number.body["data"].size(), 1u);
  EXPECT_EQ(by_number.body["data"][0]["id"], old_build);

  // Giving groups builds, sending to beta review, expiring.
  auto give = [&](const std::string& group, const std::string& build) {
    return Asc("POST", "/v1/betaGroups/" + group + "/relationships/builds", Linkages("builds", {build})).status;
  };
  auto review = [&](const std::string& build) {
    return Asc("POST", "/v1/betaAppReviewSubmissions",
               New("betaAppReviewSubmissions", json::object(), {{"build", {{"data", One("builds", build)}}}}))
        .status;
  };
  std::string processing = store_.UploadBuild("com.example.notes", "2.1", "42", 0);
  EXPECT_EQ(give(outside, old_build), 409);  // there already
  EXPECT_EQ(give(outside, processing), 409);
  EXPECT_EQ(review(processing), 409);
  EXPECT_EQ(give(outside, fresh), 204);
  EXPECT_EQ(review(fresh), 201);
  EXPECT_EQ(review(fresh), 409);
  EXPECT_EQ(store_.Builds()[1].betaReviewState, "WAITING_FOR_REVIEW");
  ASSERT_TRUE(store_.EditBuild(fresh, [](StoreStandIn::AscBuild& x) { x.betaReviewState = "REJECTED"; }));
  EXPECT_EQ(review(fresh), 201);
  EXPECT_EQ(Asc("DELETE", "/v1/betaGroups/" + outside + "/relationships/builds", Linkages("builds", {fresh})).status,
            204);
  EXPECT_EQ(store_.BetaGroup(outside)->buildIds, std::vector<std::string>{old_build});

  auto expire = [&](const std::string& id, const json& value) {
    return Asc("PATCH", "/v1/builds/" + id,
               {{"data", {{"type", "builds"}, {"id", id}, {"attributes", {{"expired", value}}}}}})
        .status;
  };
  EXPECT_EQ(expire(old_build, "yes"), 409);
  EXPECT_EQ(expire(old_build, true), 200);
  EXPECT_EQ(expire(old_build, false), 409);
  EXPECT_EQ(expire("nope", true), 404);
  Answer live = Asc("GET", "/v1/builds?filter%5Bapp%5D=" + app_ + "&filter%5Bexpired%5D=false&sort=-uploadedDate");
  ASSERT_EQ(live.body["data"].size(), 2u);
  EXPECT_EQ(live.body["data"][0]["id"], processing);

  // Usage figures, one record with the data points.
  Answer usage = Asc("GET", "/v1/builds/" + old_build + "/metrics/betaBuildUsages?limit=200");
  ASSERT_EQ(usage.status, 200);
  ASSERT_EQ(usage.body["data"][0]["dataPoints"].size(), 2u);
  EXPECT_EQ(usage.body["data"][0]["dataPoints"][0]["values"]["installCount"], 3);
  EXPECT_EQ(usage.body["data"][0]["dataPoints"][1]["values"]["installCount"], 2);
  EXPECT_EQ(Asc("GET", "/v1/builds/nope/metrics/betaBuildUsages").status, 404);

  // What to test: one localization per locale.
  auto loc = [&](const char* locale) {
    return Asc("POST", "/v1/betaBuildLocalizations",
               New("betaBuildLocalizations", {{"locale", locale}, {"whatsNew", "Try tags"}},
                   {{"build", {{"data", One("builds", fresh)}}}}));
  };
  Answer made = loc("en-US");
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(loc("en-US").status, 409);
  std::string made_id = made.body["data"]["id"];
  EXPECT_EQ(
      Asc("PATCH", "/v1/betaBuildLocalizations/" + made_id,
          {{"data", {{"type", "betaBuildLocalizations"}, {"id", made_id}, {"attributes", {{"whatsNew", "Tags"}}}}}})
          .status,
      200);
  EXPECT_EQ(
      Asc("PATCH", "/v1/betaBuildLocalizations/" + made_id,
          {{"data", {{"type", "betaBuildLocalizations"}, {"id", made_id}, {"attributes", {{"locale", "de-DE"}}}}}})
          .status,
      409);
  EXPECT_EQ(store_.BetaBuildLocalizations().back().whatsNew, "Tags");

  struct Bad {
    std::string path;
    std::string code;
  } bad[] = {
      {"/v1/builds?filter%5Bapp%5D=" + app_ + "&limit%5BbetaGroups%5D=51", "PARAMETER_ERROR.INVALID"},
      {"/v1/builds?filter%5Bapp%5D=" + app_ + "&limit%5BbetaTesters%5D=5", "PARAMETER_ERROR.ILLEGAL"},
      {"/v1/builds?include=betaTesters", "PARAMETER_ERROR.INVALID"},
      {"/v1/builds?filter%5Bexpired%5D=no", "PARAMETER_ERROR.INVALID"},
      {"/v1/builds?sort=-createdDate", "PARAMETER_ERROR.INVALID"},
      {"/v1/builds?limit=201", "PARAMETER_ERROR.INVALID"},
  };
  for (const auto& x : bad) {
    SCOPED_TRACE(x.path);
    Answer a = Asc("GET", x.path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["errors"][0]["code"], x.code);
  }
}

TEST_F(TestFlightStandInTest, BuildPagesOfTwoHundred) {
  for (int i = 0; i < 205; i++)
    store_.AddBuild({.id = "", .appId = app_, .version = std::to_string(i), .uploadedDate = "2026-01-01T00:00:00Z"});
  int total = 0;
  auto all = AllPages("/v1/builds?filter%5Bapp%5D=" + app_ + "&filter%5Bexpired%5D=false&limit=200&sort=-uploadedDate",
                      &total);
  ASSERT_EQ(all.size(), 205u);
  EXPECT_EQ(total, 205);
  EXPECT_EQ(all[204]["attributes"]["version"], "204");  // equal dates keep their order
}

TEST_F(TestFlightStandInTest, TestInformation) {
  std::string other = store_.AddApp({.id = "", .name = "Other", .bundleId = "com.example.other"});
  store_.SetBetaAppReviewDetail({.appId = app_, .contactFirstName = "Ana"});

  Answer none = Asc("GET", "/v1/apps/" + app_ + "/betaAppLocalizations?limit=50");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["data"].empty());
  Answer made =
      Asc("POST", "/v1/betaAppLocalizations",
          New("betaAppLocalizations",
              {{"locale", "en-US"}, {"feedbackEmail", "beta@example.com"}, {"description", "Notes."}}, ToApp()));
  ASSERT_EQ(made.status, 201);
  std::string loc = made.body["data"]["id"];
  auto patch_loc = [&](const json& attrs) {
    return Asc("PATCH", "/v1/betaAppLocalizations/" + loc,
               {{"data", {{"type", "betaAppLocalizations"}, {"id", loc}, {"attributes", attrs}}}})
        .status;
  };
  auto patch_detail = [&](const std::string& id, const json& attrs) {
    return Asc("PATCH", "/v1/betaAppReviewDetails/" + id,
               {{"data", {{"type", "betaAppReviewDetails"}, {"id", id}, {"attributes", attrs}}}});
  };
  struct Case {
    const char* name;
    std::function<int()> send;
    int status;
  } cases[] = {
      {"the same locale again",
       [&] {
         return Asc("POST", "/v1/betaAppLocalizations", New("betaAppLocalizations", {{"locale", "en-US"}}, ToApp()))
             .status;
       },
       409},
      {"a localization without locale",
       [&] {
         return Asc("POST", "/v1/betaAppLocalizations", New("betaAppLocalizations", json::object(), ToApp())).status;
       },
       409},
      {"a new description",
       [&] {
         return patch_loc({{"description", "Notes, with tags."}});
       },
       200},
      {"the locale is fixed",
       [&] {
         return patch_loc({{"locale", "de-DE"}});
       },
       409},
      {"a description too long",
       [&] {
         return patch_loc({{"description", std::string(4001, 'd')}});
       },
       409},
      {"the review detail",
       [&] {
         return patch_detail(app_, {{"contactLastName", "Lind"},
                                    {"demoAccountRequired", true},
                                    {"demoAccountName", "demo"},
                                    {"demoAccountPassword", "pw 1"}})
             .status;
       },
       200},
      {"the flag as text",
       [&] {
         return patch_detail(app_, {{"demoAccountRequired", "true"}}).status;
       },
       409},
      {"an unknown field",
       [&] {
         return patch_detail(app_, {{"contactName", "Ana Lind"}}).status;
       },
       409},
      {"an app without a review detail",
       [&] {
         return patch_detail(other, {{"notes", "x"}}).status;
       },
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), c.status);
  }
  EXPECT_EQ(store_.BetaAppLocalizations()[0].description, "Notes, with tags.");
  auto detail = store_.BetaAppReviewDetailOf(app_);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->contactFirstName, "Ana");
  EXPECT_EQ(detail->contactLastName, "Lind");
  EXPECT_EQ(detail->demoAccountPassword, "pw 1");
  // The password is written, never answered.
  Answer read = Asc("GET", "/v1/apps/" + app_ + "/betaAppReviewDetail");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body["data"]["id"], app_);
  EXPECT_EQ(read.body["data"]["attributes"]["demoAccountName"], "demo");
  EXPECT_TRUE(read.body["data"]["attributes"]["demoAccountPassword"].is_null());
  EXPECT_TRUE(Asc("GET", "/v1/apps/" + other + "/betaAppReviewDetail").body["data"].is_null());
  EXPECT_EQ(Asc("GET", "/v1/apps/nope/betaAppReviewDetail").status, 404);
}

TEST_F(TestFlightStandInTest, FeedbackAndCrashLogs) {
  std::string build = store_.AddBuild({.id = "", .appId = app_, .version = "40"});
  std::string named = store_.AddBetaTester({.id = "", .email = "kim@example.com", .firstName = "Kim"});
  std::string bare = store_.AddBetaTester({.id = "", .email = "lee@example.com"});
  store_.AddBetaFeedback({.id = "",
                          .appId = app_,
                          .createdDate = "2026-03-01T10:00:00Z",
                          .comment = "Button hides",
                          .email = "kim@example.com",
                          .testerId = named,
                          .buildId = build,
                          .deviceModel = "iPhone15,2",
                          .osVersion = "18.1",
                          .screenshots = {{.url = "https://shots.example/1.png", .width = 1179, .height = 2556}}});
  store_.AddBetaFeedback({.id = "",
                          .appId = app_,
                          .createdDate = "2026-03-02T10:00:00Z",
                          .email = "lee@example.com",
                          .testerId = bare,
                          .buildId = build});
  std::string crash = store_.AddBetaFeedback({.id = "",
                                              .appId = app_,
                                              .crash = true,
                                              .createdDate = "2026-03-03T10:00:00Z",
                                              .testerId = named,
                                              .buildId = build,
                                              .logText = "Thread 0 crashed"});
  std::string no_log =
      store_.AddBetaFeedback({.id = "", .appId = app_, .crash = true, .createdDate = "2026-03-04T10:00:00Z"});

  Answer shots = Asc("GET", "/v1/apps/" + app_ +
                                "/betaFeedbackScreenshotSubmissions?include=build%2Ctester&limit=30&sort=-createdDate");
  ASSERT_EQ(shots.status, 200);
  ASSERT_EQ(shots.body["data"].size(), 2u);
  EXPECT_EQ(shots.body["data"][0]["attributes"]["email"], "lee@example.com");
  const json& first = shots.body["data"][1];
  EXPECT_EQ(first["attributes"]["screenshots"][0]["width"], 1179);
  EXPECT_EQ(first["relationships"]["tester"]["data"]["id"], named);
  EXPECT_EQ(first["relationships"]["build"]["data"]["id"], build);
  ASSERT_EQ(shots.body["included"].size(), 3u);  // the build once, both testers
  EXPECT_EQ(shots.body["included"][0]["attributes"]["version"], "40");

  Answer crashes = Asc(
      "GET", "/v1/apps/" + app_ + "/betaFeedbackCrashSubmissions?include=build%2Ctester&limit=30&sort=-createdDate");
  ASSERT_EQ(crashes.body["data"].size(), 2u);
  EXPECT_EQ(crashes.body["data"][1]["id"], crash);
  EXPECT_FALSE(crashes.body["data"][1]["attributes"].contains("screenshots"));

  Answer log = Asc("GET", "/v1/betaFeedbackCrashSubmissions/" + crash + "/crashLog");
  ASSERT_EQ(log.status, 200);
  EXPECT_EQ(log.body["data"]["attributes"]["logText"], "Thread 0 crashed");
  EXPECT_TRUE(Asc("GET", "/v1/betaFeedbackCrashSubmissions/" + no_log + "/crashLog").body["data"].is_null());

  struct Bad {
    std::string path;
    int status;
  } bad[] = {
      {"/v1/betaFeedbackCrashSubmissions/nope/crashLog", 404},
      {"/v1/apps/nope/betaFeedbackCrashSubmissions", 404},
      {"/v1/apps/" + app_ + "/betaFeedbackCrashSubmissions?include=app", 400},
      {"/v1/apps/" + app_ + "/betaFeedbackCrashSubmissions?sort=-uploadedDate", 400},
      {"/v1/apps/" + app_ + "/betaFeedbackScreenshotSubmissions?limit=30&filter%5Bapp%5D=" + app_, 400},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    EXPECT_EQ(Asc("GET", b.path).status, b.status);
  }
}

TEST_F(TestFlightStandInTest, DevicesAndUsers) {
  store_.AddDevice(
      {.id = "", .udid = "00008110-001A2B3C4D5E6F70", .name = "Old", .model = "iPhone 12", .status = "DISABLED"});
  store_.AddDevice({.id = "", .udid = "ABCDEF0123456789ABCDEF0123456789ABCDEF01", .name = "Mac", .platform = "MAC_OS"});
  auto add = [&](const std::string& udid, const char* platform = "IOS") {
    return Asc("POST", "/v1/devices",
               New("devices", {{"name", "Kim’s iPhone"}, {"platform", platform}, {"udid", udid}}));
  };
  Answer made = add("00008120-000A1B2C3D4E5F60");
  ASSERT_EQ(made.status, 201);
  EXPECT_TRUE(made.body["data"]["attributes"]["model"].is_null());
  EXPECT_EQ(made.body["data"]["attributes"]["status"], "ENABLED");
  Answer twice = add("00008120-000a1b2c3d4e5f60");
  EXPECT_EQ(twice.status, 409);
  EXPECT_NE(base::ToLower(twice.body["errors"][0]["detail"].get<std::string>()).find("already"), std::string::npos);
  EXPECT_EQ(add("5D4C3B2A-1F0E-4D3C-8B7A-112233445566").status, 409);  // a simulator's id
  EXPECT_EQ(add("00008120-000A1B2C3D4E5F61", "ANDROID").status, 409);
  EXPECT_EQ(Asc("POST", "/v1/devices", New("devices", {{"name", "x"}, {"platform", "IOS"}})).status, 409);
  EXPECT_EQ(store_.Devices().size(), 3u);

  Answer one = Asc("GET", "/v1/devices?filter%5Budid%5D=00008120-000A1B2C3D4E5F60&limit=1");
  ASSERT_EQ(one.body["data"].size(), 1u);
  EXPECT_EQ(one.body["data"][0]["id"], made.body["data"]["id"]);
  Answer phones = Asc("GET", "/v1/devices?filter%5Bplatform%5D=IOS&limit=200");
  ASSERT_EQ(phones.body["data"].size(), 2u);
  EXPECT_EQ(phones.body["data"][0]["attributes"]["status"], "DISABLED");
  EXPECT_EQ(phones.body["data"][0]["attributes"]["model"], "iPhone 12");
  EXPECT_EQ(Asc("GET", "/v1/devices?filter%5Bmodel%5D=x").status, 400);
  Answer by_name = Asc("GET", "/v1/devices?sort=-name");
  ASSERT_EQ(by_name.body["data"].size(), 3u);
  EXPECT_EQ(by_name.body["data"][0]["attributes"]["name"], "Old");
  EXPECT_EQ(by_name.body["data"][2]["attributes"]["name"], "Kim’s iPhone");
  EXPECT_EQ(Asc("GET", "/v1/devices?sort=model").status, 400);

  store_.AddUser({.id = "", .username = "ana@example.com", .firstName = "Ana", .lastName = "Lind"});
  store_.AddUser({.id = "", .username = "bo@example.com", .firstName = "Bo", .lastName = "Ek", .roles = {"ADMIN"}});
  Answer users = Asc("GET", "/v1/users?limit=200");
  ASSERT_EQ(users.status, 200);
  ASSERT_EQ(users.body["data"].size(), 2u);
  EXPECT_EQ(users.body["data"][1]["attributes"]["username"], "bo@example.com");
  EXPECT_EQ(users.body["data"][1]["attributes"]["lastName"], "Ek");
  EXPECT_EQ(Asc("GET", "/v1/users?limit=201").status, 400);

  // The team id of a bundle id.
  store_.AddBundleId({.id = "", .identifier = "com.example.notes", .name = "Notes", .seedId = "TEAM123456"});
  Answer ids =
      Asc("GET",
          "/v1/bundleIds?fields%5BbundleIds%5D=identifier%2CseedId&filter%5Bidentifier%5D=com.example.notes&limit=20");
  ASSERT_EQ(ids.body["data"].size(), 1u);
  EXPECT_EQ(ids.body["data"][0]["attributes"], (json{{"identifier", "com.example.notes"}, {"seedId", "TEAM123456"}}));
}

std::string Assertion(const std::string& email, const std::string& aud, const std::string& pem, int64_t iat,
                      int64_t exp, const std::string& scope = "https://www.googleapis.com/auth/androidpublisher") {
  return Token(json{{"alg", "RS256"}, {"typ", "JWT"}}.dump(),
               json{{"aud", aud}, {"exp", exp}, {"iat", iat}, {"iss", email}, {"scope", scope}}.dump(), pem, false);
}

Answer Form(const std::string& url, const std::string& assertion,
            const std::string& grant = "urn:ietf:params:oauth:grant-type:jwt-bearer") {
  return Call("POST", url, "", "grant_type=" + base::QueryEscape(grant) + "&assertion=" + base::QueryEscape(assertion),
              "application/x-www-form-urlencoded");
}

class PlayStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sa_ = MakeServiceAccount(dir_.path(), {.tokenUri = store_.TokenURL()});
    store_.AddServiceAccount(sa_.clientEmail, sa_.privateKeyPem);
    store_.AddPlayApp("com.example.notes", 40);
  }
  std::string AccessToken() {
    Answer a =
        Form(store_.TokenURL(), Assertion(sa_.clientEmail, store_.TokenURL(), sa_.privateKeyPem, Now(), Now() + 3600));
    EXPECT_EQ(a.status, 200);
    return a.body.value("access_token", "");
  }
  std::string Api(const std::string& path) { return store_.URL() + "/androidpublisher/v3/applications/" + path; }

  TempDir dir_;
  Store store_;
  ServiceAccount sa_;
};

TEST_F(PlayStandInTest, TokenEndpointChecksAssertions) {
  ServiceAccount other = MakeServiceAccount(
      dir_.path(), {.clientEmail = "other@x.iam.gserviceaccount.com", .tokenUri = "", .pkcs1 = true});
  int64_t now = Now();
  const std::string aud = store_.TokenURL();
  struct Case {
    const char* name;
    std::string assertion;
    std::string error = "";
    std::string grant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
  } cases[] = {
      {"well signed", Assertion(sa_.clientEmail, aud, sa_.privateKeyPem, now, now + 3600)},
      {"signed by another key", Assertion(sa_.clientEmail, aud, other.privateKeyPem, now, now + 3600), "invalid_grant"},
      {"unknown account", Assertion(other.clientEmail, aud, other.privateKeyPem, now, now + 3600), "invalid_grant"},
      {"another audience",
       Assertion(sa_.clientEmail, "https://oauth2.googleapis.com/token", sa_.privateKeyPem, now, now + 3600),
       "invalid_grant"},
      {"lives too long", Assertion(sa_.clientEmail, aud, sa_.privateKeyPem, now, now + 3601), "invalid_grant"},
      {"expired", Assertion(sa_.clientEmail, aud, sa_.privateKeyPem, now - 4000, now - 400), "invalid_grant"},
      {"another scope",
       Assertion(sa_.clientEmail, aud, sa_.privateKeyPem, now, now + 3600,
                 "https://www.googleapis.com/auth/cloud-platform"),
       "invalid_scope"},
      {"not a token", "abc.def", "invalid_grant"},
      {"another grant", Assertion(sa_.clientEmail, aud, sa_.privateKeyPem, now, now + 3600), "unsupported_grant_type",
       "client_credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Form(aud, c.assertion, c.grant);
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200);
      EXPECT_TRUE(base::HasPrefix(a.body.value("access_token", ""), "ya29."));
      EXPECT_EQ(a.body["token_type"], "Bearer");
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body["error"], c.error);
    }
  }
  Answer bad_sig = Form(aud, Assertion(sa_.clientEmail, aud, other.privateKeyPem, now, now + 3600));
  EXPECT_EQ(bad_sig.body, (json{{"error", "invalid_grant"}, {"error_description", "Invalid JWT Signature."}}));
  EXPECT_EQ(store_.IssuedTokens().size(), 1u);

  // Play takes only tokens the endpoint issued.
  for (const std::string& token : {std::string(""), std::string("ya29.999"), store_.IssuedTokens()[0]}) {
    SCOPED_TRACE(token);
    Answer a = Call("POST", Api("com.example.notes/edits"), token);
    EXPECT_EQ(a.status, token == store_.IssuedTokens()[0] ? 200 : 401);
    if (a.status == 401) {
      EXPECT_EQ(a.body["error"]["status"], "UNAUTHENTICATED");
    }
  }
  Answer missing = Call("POST", Api("com.example.gone/edits"), store_.IssuedTokens()[0]);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"]["message"], "Package not found: com.example.gone.");
}

TEST_F(PlayStandInTest, EditChangesShowOnlyAfterCommit) {
  const std::string pkg = "com.example.notes";
  store_.SetPlayTrack(pkg, {.track = "internal", .releases = {{.status = "completed", .versionCodes = {"7"}}}});
  std::string token = AccessToken();
  std::string edit = Call("POST", Api(pkg + "/edits"), token).body["id"];
  std::string track_url = Api(pkg + "/edits/" + edit + "/tracks/production");

  struct Bad {
    const char* name;
    json body;
  } bad[] = {
      {"unknown version code",
       {{"track", "production"}, {"releases", {{{"status", "completed"}, {"versionCodes", {8}}}}}}},
      {"fraction on a full release",
       {{"track", "production"},
        {"releases", {{{"status", "completed"}, {"versionCodes", {7}}, {"userFraction", 0.5}}}}}},
      {"staged without fraction",
       {{"track", "production"}, {"releases", {{{"status", "inProgress"}, {"versionCodes", {7}}}}}}},
      {"another track in the body", {{"track", "beta"}, {"releases", json::array()}}},
      {"code as a fraction",
       {{"track", "production"}, {"releases", {{{"status", "completed"}, {"versionCodes", {7.5}}}}}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(Call("PUT", track_url, token, b.body.dump()).status, 400);
  }
  // Codes go in as numbers or numeric strings and come back as strings.
  json staged = {{"track", "production"},
                 {"releases", {{{"status", "inProgress"}, {"versionCodes", {"7"}}, {"userFraction", 0.25}}}}};
  Answer put = Call("PUT", track_url, token, staged.dump());
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.body["releases"][0]["versionCodes"], json::array({"7"}));
  EXPECT_EQ(Call("GET", track_url, token).body["releases"][0]["userFraction"], 0.25);
  Answer listing = Call("PUT", Api(pkg + "/edits/" + edit + "/listings/en-US"), token,
                        json{{"language", "en-US"},
                             {"title", "Notes"},
                             {"shortDescription", "Short"},
                             {"fullDescription", "Full"},
                             {"video", ""}}
                            .dump());
  ASSERT_EQ(listing.status, 200);

  EXPECT_FALSE(store_.PlayTrackOf(pkg, "production"));
  EXPECT_FALSE(store_.PlayListingOf(pkg, "en-US"));
  // A second edit opened now sees the committed state only, and is void once the first commits.
  std::string other = Call("POST", Api(pkg + "/edits"), token).body["id"];
  EXPECT_FALSE(Call("GET", Api(pkg + "/edits/" + other + "/tracks/production"), token).body.contains("releases"));

  ASSERT_EQ(Call("POST", Api(pkg + "/edits/" + edit + ":commit"), token).status, 200);
  auto prod = store_.PlayTrackOf(pkg, "production");
  ASSERT_TRUE(prod);
  ASSERT_EQ(prod->releases.size(), 1u);
  EXPECT_EQ(prod->releases[0].status, "inProgress");
  EXPECT_EQ(prod->releases[0].versionCodes, std::vector<std::string>{"7"});
  EXPECT_EQ(prod->releases[0].userFraction, 0.25);
  EXPECT_EQ(store_.PlayListingOf(pkg, "en-US")->title, "Notes");
  EXPECT_EQ(Call("POST", Api(pkg + "/edits/" + other + ":commit"), token).status, 400);
  EXPECT_EQ(Call("POST", Api(pkg + "/edits/" + edit + ":commit"), token).status, 400);

  auto edits = store_.PlayEdits();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_TRUE(edits[0].committed);
  EXPECT_FALSE(edits[1].committed);
}

TEST_F(PlayStandInTest, LargeBundleUploadIsRecordedWithSizeAndDigest) {
  const std::string pkg = "com.example.notes";
  const uint64_t size = 100ull << 20;
  std::string path = dir_.Join("app-release.aab");
  base::Digester digest(base::DigestKind::kSha256);
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t i = 0; i < size / block.size(); i++) {
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      digest.Add(block);
    }
  }
  std::string token = AccessToken();
  std::string edit = Call("POST", Api(pkg + "/edits"), token).body["id"];

  httpc::Client client;
  httpc::Request req;
  req.method = "POST";
  req.url =
      store_.URL() + "/upload/androidpublisher/v3/applications/" + pkg + "/edits/" + edit + "/bundles?uploadType=media";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}};
  req.bodyFile = path;
  req.bodyFileSize = size;
  req.timeout = std::chrono::minutes(2);
  auto res = client.Do(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_EQ(res->status, 200) << res->body;
  json answer = json::parse(res->body);
  EXPECT_EQ(answer["versionCode"], 40);
  std::string hex = base::HexEncode(digest.Sum());
  EXPECT_EQ(answer["sha256"], hex);
  auto uploads = store_.PlayUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].size, size);
  EXPECT_EQ(uploads[0].sha256, hex);
  EXPECT_EQ(uploads[0].editId, edit);
  EXPECT_EQ(uploads[0].versionCode, 40);
  // The uploaded code may now go on a track of the same edit.
  Answer put =
      Call("PUT", Api(pkg + "/edits/" + edit + "/tracks/internal"), token,
           json{{"track", "internal"}, {"releases", {{{"status", "completed"}, {"versionCodes", {40}}}}}}.dump());
  EXPECT_EQ(put.status, 200);
}

// The helpers make what the stores and Android's tools take.
TEST(StoreKeys, KeysKeystoreAndIcons) {
  TempDir dir;
  AscKeyFile key = MakeAscKey(dir.path(), "ABC123DEF4");
  EXPECT_EQ(key.path, dir.Join("AuthKey_ABC123DEF4.p8"));
  EXPECT_TRUE(base::HasPrefix(key.pem, "-----BEGIN PRIVATE KEY-----"));

  for (bool pkcs1 : {false, true}) {
    SCOPED_TRACE(pkcs1);
    ServiceAccount sa = MakeServiceAccount(
        dir.path(), {.clientEmail = pkcs1 ? "one@p.iam.gserviceaccount.com" : "two@p.iam.gserviceaccount.com",
                     .projectId = "p",
                     .tokenUri = pkcs1 ? "" : "http://127.0.0.1:1/token",
                     .pkcs1 = pkcs1});
    json j = json::parse(sa.json);
    EXPECT_EQ(j["type"], "service_account");
    EXPECT_EQ(j["client_email"], sa.clientEmail);
    EXPECT_EQ(j["project_id"], "p");
    EXPECT_EQ(j["private_key"], sa.privateKeyPem);
    EXPECT_EQ(j.contains("token_uri"), !pkcs1);
    EXPECT_TRUE(
        base::HasPrefix(sa.privateKeyPem, pkcs1 ? "-----BEGIN RSA PRIVATE KEY-----" : "-----BEGIN PRIVATE KEY-----"));
    StoreStandIn store;
    store.AddServiceAccount(sa.clientEmail, sa.privateKeyPem);
  }

  // keytool, as Gradle's signing reads it, finds the alias with the store password.
  UploadKeystore ks = MakeUploadKeystore(dir.path(), "upload", "pw-123456");
  EXPECT_FALSE(ks.bytes.empty());
  base::Command cmd;
  cmd.program = "keytool";
  cmd.args = {"-list",      "-keystore",      ks.path,  "-storetype", "PKCS12",
              "-storepass", ks.storePassword, "-alias", ks.alias};
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.ok()) << out->out << out->err;
  EXPECT_NE(out->out.find("PrivateKeyEntry"), std::string::npos) << out->out;

  struct Png {
    int type;
    bool transparent;
    bool trns;
  } pngs[] = {{2, false, false}, {6, true, false},  {6, false, false},
              {4, true, false},  {3, false, false}, {3, true, true}};
  for (const auto& p : pngs) {
    SCOPED_TRACE(testing::Message() << "type " << p.type << " transparent " << p.transparent);
    std::string path = dir.Join("icon.png");
    WritePNG(path, 1024, 512, p.type, p.transparent);
    auto data = base::ReadFile(path);
    ASSERT_TRUE(data.has_value());
    ASSERT_GT(data->size(), 33u);
    EXPECT_EQ(data->substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(data->substr(12, 4), "IHDR");
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t((*data)[at])) << 24) | (uint32_t(uint8_t((*data)[at + 1])) << 16) |
             (uint32_t(uint8_t((*data)[at + 2])) << 8) | uint32_t(uint8_t((*data)[at + 3]));
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 512u);
    EXPECT_EQ(static_cast<int>((*data)[25]), p.type);
    EXPECT_EQ(data->find("tRNS") != std::string::npos, p.trns);
  }
}

// ---- the Apple web side ----

// The client side of the sign-in's SRP-6a exchange, computed with OpenSSL's
// big numbers apart from the stand-in's Python server.
struct Bn {
  BIGNUM* p = BN_new();
  Bn() = default;
  explicit Bn(const std::string& bytes) {
    BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), p);
  }
  ~Bn() { BN_free(p); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  std::string Raw() const {
    std::string out(static_cast<size_t>(BN_num_bytes(p)), '\0');
    BN_bn2bin(p, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }
  std::string Pad() const {
    std::string out(256, '\0');
    BN_bn2binpad(p, reinterpret_cast<unsigned char*>(out.data()), 256);
    return out;
  }
};

struct SrpClient {
  static constexpr const char* kN =
      "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13D"
      "D52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
      "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
      "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
      "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F5475"
      "9B65E372FCD68EF20FA7111F9E4AFF73";
  Bn N, g, a, A;
  BN_CTX* ctx = BN_CTX_new();
  SrpClient() {
    BN_hex2bn(&N.p, kN);
    BN_set_word(g.p, 2);
    BN_rand(a.p, 2048, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(A.p, g.p, a.p, N.p, ctx);
  }
  ~SrpClient() { BN_CTX_free(ctx); }
  static std::string H(const std::string& s) { return base::Sha256(s); }

  struct Proof {
    std::string m1, m2;
  };
  Proof Prove(const std::string& user, const std::string& password, const std::string& salt, int iterations,
              const std::string& protocol, const std::string& b_bytes) {
    std::string h = H(password);
    std::string secret = protocol == "s2k_fo" ? base::HexEncode(h) : h;
    std::string key(32, '\0');
    PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                      EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data()));
    Bn B(b_bytes), k(H(N.Pad() + g.Pad())), u(H(A.Pad() + B.Pad())), x(H(salt + H(":" + key)));
    Bn gx, kgx, base, ux, exp, S;
    BN_mod_exp(gx.p, g.p, x.p, N.p, ctx);
    BN_mod_mul(kgx.p, k.p, gx.p, N.p, ctx);
    BN_mod_sub(base.p, B.p, kgx.p, N.p, ctx);
    BN_mul(ux.p, u.p, x.p, ctx);
    BN_add(exp.p, a.p, ux.p);
    BN_mod_exp(S.p, base.p, exp.p, N.p, ctx);
    std::string K = H(S.Raw());
    std::string hn = H(N.Pad()), hg = H(g.Pad()), xr(32, '\0');
    for (size_t i = 0; i < 32; ++i) xr[i] = static_cast<char>(hn[i] ^ hg[i]);
    std::string m1 = H(xr + H(user) + salt + A.Raw() + b_bytes + K);
    Bn m2(H(A.Raw() + m1 + K));
    return {m1, m2.Raw()};
  }
};

// A browser of Apple's web side: keeps the widget key, the session headers,
// the cookies and the csrf headers as the agent does.
struct AppleBrowser {
  std::string base, widgetKey, scnt, sessionId, csrf, csrfTs;
  std::map<std::string, std::string> cookies;
  httpc::Client client;

  struct Res {
    int status = 0;
    std::string body;
    httpc::Headers headers;
    json Json() const { return json::parse(body, nullptr, false); }
    std::string Header(std::string_view n) const {
      for (const auto& [k, v] : headers)
        if (base::EqualFold(k, n)) return v;
      return "";
    }
  };
  Res Do(const std::string& method, const std::string& path, const json& body = nullptr, httpc::Headers extra = {},
         bool session_headers = true) {
    httpc::Request req;
    req.method = method;
    req.url = base + path;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (session_headers) {
      req.headers.emplace_back("X-Apple-Widget-Key", widgetKey);
      if (!scnt.empty()) req.headers.emplace_back("scnt", scnt);
      if (!sessionId.empty()) req.headers.emplace_back("X-Apple-ID-Session-Id", sessionId);
    }
    std::string cookie;
    for (const auto& [k, v] : cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    for (auto& h : extra) req.headers.push_back(std::move(h));
    if (!body.is_null()) req.body = body.dump();
    auto res = client.Do(req);
    EXPECT_TRUE(res.has_value()) << method << " " << path;
    if (!res) return {};
    for (const auto& [k, v] : res->headers) {
      if (base::EqualFold(k, "scnt") && !v.empty()) scnt = v;
      if (base::EqualFold(k, "X-Apple-ID-Session-Id") && !v.empty()) sessionId = v;
      if (base::EqualFold(k, "csrf") && !v.empty()) csrf = v;
      if (base::EqualFold(k, "csrf_ts") && !v.empty()) csrfTs = v;
      if (base::EqualFold(k, "Set-Cookie")) {
        auto first = base::Split(v, ';')[0];
        auto eq = first.find('=');
        cookies[first.substr(0, eq)] = first.substr(eq + 1);
      }
    }
    return {res->status, res->body, res->headers};
  }
  Res Iris(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Do(method, "/asc/iris" + path, body, {{"x-csrf-itc", "[asc-ui]"}, {"csrf", csrf}, {"csrf_ts", csrfTs}},
              false);
  }

  // init and complete; the completion's answer. hc: the X-Apple-HC value, if any.
  Res SignIn(const std::string& email, const std::string& password, const std::string& hc = "") {
    SrpClient srp;
    auto init = Do("POST", "/idmsa/signin/init",
                   {{"a", base::Base64Encode(srp.A.Raw())}, {"accountName", email}, {"protocols", {"s2k", "s2k_fo"}}});
    if (init.status != 200) return init;
    auto j = init.Json();
    auto salt = base::Base64Decode(j["salt"].get<std::string>());
    auto b = base::Base64Decode(j["b"].get<std::string>());
    EXPECT_TRUE(salt && b);
    EXPECT_EQ(b->size(), 256u);
    auto proof = srp.Prove(email, password, *salt, j["iteration"], j["protocol"], *b);
    httpc::Headers extra;
    if (!hc.empty()) extra.emplace_back("X-Apple-HC", hc);
    return Do("POST", "/idmsa/signin/complete?isRememberMeEnabled=false",
              {{"accountName", email},
               {"c", j["c"]},
               {"m1", base::Base64Encode(proof.m1)},
               {"m2", base::Base64Encode(proof.m2)},
               {"rememberMe", false}},
              extra);
  }
};

class AppleStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web_.base = store_.URL();
    web_.widgetKey = store_.AppleWeb().widgetKey;
  }
  Store store_;
  AppleBrowser web_;
};

TEST_F(AppleStandInTest, PasswordProofs) {
  struct Case {
    const char* name;
    std::string protocol;
    std::string typed;
    int status;
  } cases[] = {
      {"s2k, right password", "s2k", "pässword 1", 200},
      {"s2k_fo, right password", "s2k_fo", "pässword 1", 200},
      {"s2k, wrong password", "s2k", "password 1", 401},
      {"s2k_fo, password with a trailing space", "s2k_fo", "pässword 1 ", 401},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "user" + std::to_string(++n) + "@example.com";
    store_.AddAppleID(email, "pässword 1", {.protocol = c.protocol, .iterations = 2000});
    AppleBrowser web;
    web.base = store_.URL();
    web.widgetKey = web_.widgetKey;
    auto res = web.SignIn(email, c.typed);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_NE(res.body.find("-20101"), std::string::npos) << res.body;
      EXPECT_EQ(web.cookies.count("myacinfo"), 0u);
    } else {
      EXPECT_EQ(web.cookies.count("myacinfo"), 1u);
    }
    auto outcomes = store_.SrpOutcomes();
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back().email, email);
    EXPECT_EQ(outcomes.back().accepted, c.status == 200) << outcomes.back().why;
  }
  // Sign-in calls need the widget key and the last session headers.
  store_.AddAppleID("x@example.com", "pw");
  AppleBrowser keyless;
  keyless.base = store_.URL();
  EXPECT_EQ(keyless.SignIn("x@example.com", "pw").status, 400);
  AppleBrowser stale = {};
  stale.base = store_.URL();
  stale.widgetKey = web_.widgetKey;
  auto init =
      stale.Do("POST", "/idmsa/signin/init", {{"a", "AQ=="}, {"accountName", "x@example.com"}, {"protocols", {"s2k"}}});
  ASSERT_EQ(init.status, 200);
  stale.scnt = "not-it";
  auto res = stale.Do("POST", "/idmsa/signin/complete?isRememberMeEnabled=false",
                      {{"accountName", "x@example.com"},
                       {"c", init.Json()["c"]},
                       {"m1", "AA=="},
                       {"m2", "AA=="},
                       {"rememberMe", false}});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("scnt"), std::string::npos) << res.body;
}

TEST_F(AppleStandInTest, AccountMarkers) {
  struct Case {
    const char* name;
    StoreStandIn::AppleIDOptions options;
    int status;
    const char* marker;
  } cases[] = {
      {"locked", {.locked = true}, 403, "-20209"},
      {"needs terms", {.needsTerms = true}, 412, ""},
      {"busy", {.busy = true}, 503, "-900007"},
      {"refused password", {.wrongPassword = true}, 401, "-20101"},
      {"second factor", {.secondFactor = StoreStandIn::AppleSecondFactor::TrustedDevices}, 409, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "m" + std::to_string(++n) + "@example.com";
    store_.AddAppleID(email, "pw", c.options);
    AppleBrowser web;
    web.base = store_.URL();
    web.widgetKey = web_.widgetKey;
    auto res = web.SignIn(email, "pw");
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.marker), std::string::npos) << res.body;
    EXPECT_EQ(web.cookies.count("myacinfo"), 0u);
  }
}

// The first proof-of-work value of bits over the challenge.
std::string Hashcash(int bits, const std::string& challenge) {
  for (int counter = 0;; ++counter) {
    std::string v = "1:" + std::to_string(bits) + ":20261231020000:" + challenge + "::" + std::to_string(counter);
    std::string d = base::Sha1(v);
    int zeros = 0;
    for (unsigned char ch : d) {
      if (ch == 0) {
        zeros += 8;
        continue;
      }
      while ((ch & 0x80) == 0) {
        ++zeros;
        ch = static_cast<unsigned char>(ch << 1);
      }
      break;
    }
    if (zeros >= bits) return v;
  }
}

TEST_F(AppleStandInTest, ProofOfWork) {
  store_.AddAppleID("hc@example.com", "pw");
  auto none = web_.Do("GET", "/idmsa/signin?widgetKey=" + web_.widgetKey, nullptr, {}, false);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Header("X-Apple-HC-Bits"), "");
  auto opt = store_.AppleWeb();
  opt.hashcashBits = 10;
  store_.SetAppleWeb(opt);
  auto asked = web_.Do("GET", "/idmsa/signin?widgetKey=" + web_.widgetKey, nullptr, {}, false);
  ASSERT_EQ(asked.Header("X-Apple-HC-Bits"), "10");
  std::string challenge = asked.Header("X-Apple-HC-Challenge");
  ASSERT_FALSE(challenge.empty());
  std::string good = Hashcash(10, challenge);
  std::string weak;  // a value of the same form that falls short
  for (int counter = 0; weak.empty(); ++counter) {
    std::string v = "1:10:20261231020000:" + challenge + "::" + std::to_string(counter);
    if (static_cast<unsigned char>(base::Sha1(v)[0]) >= 0x40) weak = v;
  }
  struct Case {
    const char* name;
    std::string hc;
    int status;
  } cases[] = {
      {"missing", "", 400},
      {"too few zero bits", weak, 400},
      {"another challenge", Hashcash(10, "other"), 400},
      {"fewer bits claimed", Hashcash(4, challenge), 400},
      {"enough work", good, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppleBrowser web;
    web.base = store_.URL();
    web.widgetKey = web_.widgetKey;
    auto res = web.SignIn("hc@example.com", "pw", c.hc);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_NE(res.body.find("X-Apple-HC"), std::string::npos) << res.body;
    }
  }
}

TEST_F(AppleStandInTest, SecondFactor) {
  using SF = StoreStandIn::AppleSecondFactor;
  struct Case {
    const char* name;
    SF kind;
    bool askSMS;   // PUT verify/phone to the first phone before the code
    bool byPhone;  // the code goes to the phone endpoint
    size_t phones;
    bool noDevices;
    bool devicesListed;
  } cases[] = {
      {"trusted devices", SF::TrustedDevices, false, false, 2, false, true},
      {"trusted devices, code by SMS", SF::TrustedDevices, true, true, 2, false, true},
      {"phones only", SF::TrustedPhones, true, true, 2, true, false},
      {"one phone, code already sent", SF::SmsSent, false, true, 1, true, false},
      {"older two-step", SF::TwoStep, false, false, 0, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "f" + std::to_string(++n) + "@example.com";
    store_.AddAppleID(email, "pw", {.secondFactor = c.kind, .code = "424242", .codeLength = 6});
    AppleBrowser web;
    web.base = store_.URL();
    web.widgetKey = web_.widgetKey;
    ASSERT_EQ(web.SignIn(email, "pw").status, 409);
    auto options = web.Do("GET", "/idmsa");
    ASSERT_EQ(options.status, 200) << options.body;
    auto o = options.Json();
    EXPECT_EQ(o["trustedPhoneNumbers"].size(), c.phones);
    EXPECT_EQ(o["noTrustedDevices"], c.noDevices);
    EXPECT_EQ(!o["trustedDevices"].empty(), c.devicesListed);
    EXPECT_EQ(o["securityCode"]["length"], 6);
    if (c.kind == SF::TwoStep) continue;
    int64_t phone = c.phones > 0 ? o["trustedPhoneNumbers"][0]["id"].get<int64_t>() : 0;
    if (c.askSMS) {
      auto sms = web.Do("PUT", "/idmsa/verify/phone", {{"phoneNumber", {{"id", phone}}}, {"mode", "sms"}});
      EXPECT_EQ(sms.status, 200) << sms.body;
    }
    auto send = [&](const std::string& code) {
      if (c.byPhone)
        return web.Do("POST", "/idmsa/verify/phone/securitycode",
                      {{"securityCode", {{"code", code}}}, {"phoneNumber", {{"id", phone}}}, {"mode", "sms"}});
      return web.Do("POST", "/idmsa/verify/trusteddevice/securitycode", {{"securityCode", {{"code", code}}}});
    };
    auto wrong = send("111111");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_NE(base::ToLower(wrong.body).find("code"), std::string::npos) << wrong.body;
    EXPECT_EQ(web.cookies.count("myacinfo"), 0u);
    auto right = send("424242");
    EXPECT_LT(right.status, 300) << right.body;
    EXPECT_EQ(web.cookies.count("myacinfo"), 1u);
    EXPECT_LT(web.Do("GET", "/idmsa/2sv/trust").status, 300);
  }
}

TEST_F(AppleStandInTest, WebFrontNeedsCookieAndCsrf) {
  // The widget key: from the logout redirect, or from the app config.
  httpc::Client plain({.followRedirects = false});
  auto head = plain.Do({.method = "HEAD", .url = store_.AscWebBase() + "/logout"});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 302);
  EXPECT_NE(head->Header("Location").find("widgetKey=" + web_.widgetKey), std::string::npos);
  auto opt = store_.AppleWeb();
  opt.logoutFails = true;
  store_.SetAppleWeb(opt);
  head = plain.Do({.method = "HEAD", .url = store_.AscWebBase() + "/logout"});
  EXPECT_EQ(head->status, 500);
  EXPECT_EQ(web_.Do("GET", "/asc/olympus/v1/app/config?hostname=itunesconnect.apple.com").Json()["authServiceKey"],
            web_.widgetKey);

  store_.AddAppleID("dev@example.com", "pw",
                    {.teams = {{.name = "Solo", .portalType = "Individual"},
                               {.name = "Acme", .roles = {"DEVELOPER"}, .portalType = "Company"}}});
  auto teams = store_.AppleTeams("dev@example.com");
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(web_.Do("GET", "/asc/olympus/v1/session").status, 401);
  ASSERT_EQ(web_.SignIn("dev@example.com", "pw").status, 200);
  EXPECT_EQ(web_.Do("POST", "/portal/account/listTeams.action", json::object()).status, 401) << "before any csrf";
  auto session = web_.Do("GET", "/asc/olympus/v1/session");
  ASSERT_EQ(session.status, 200);
  auto sj = session.Json();
  EXPECT_EQ(sj["user"]["emailAddress"], "dev@example.com");
  EXPECT_EQ(sj["provider"]["providerId"], teams[0].providerId);
  EXPECT_EQ(sj["provider"]["publicProviderId"], teams[0].publicProviderId);
  EXPECT_EQ(sj["availableProviders"].size(), 2u);
  EXPECT_EQ(sj["roles"], json::array({"ADMIN"}));
  ASSERT_FALSE(web_.csrf.empty());

  // Iris needs the csrf headers of the session answer; without the cookie nothing answers.
  EXPECT_EQ(web_.Do("GET", "/asc/iris/v1/apiKeys?limit=200&fields[apiKeys]=nickname", nullptr, {}, false).status, 401);
  EXPECT_EQ(web_.Iris("GET", "/v1/apiKeys?limit=200&fields[apiKeys]=nickname").status, 200);
  auto cookies = web_.cookies;
  web_.cookies.clear();
  EXPECT_EQ(web_.Iris("GET", "/v1/apiKeys?limit=200&fields[apiKeys]=nickname").status, 401);
  web_.cookies = cookies;

  auto portal = web_.Do("POST", "/portal/account/listTeams.action", json::object(),
                        {{"csrf", web_.csrf}, {"csrf_ts", web_.csrfTs}}, false);
  ASSERT_EQ(portal.status, 200) << portal.body;
  auto pt = portal.Json()["teams"];
  ASSERT_EQ(pt.size(), 2u);
  EXPECT_EQ(pt[0]["teamId"], teams[0].portalTeamId);
  EXPECT_EQ(pt[0]["type"], "Individual");
  EXPECT_EQ(pt[1]["name"], "Acme");

  // Switching teams changes the session's provider and roles.
  EXPECT_EQ(web_.Do("POST", "/asc/olympus/v1/session", {{"provider", {{"providerId", teams[1].providerId}}}}, {}, false)
                .status,
            200);
  sj = web_.Do("GET", "/asc/olympus/v1/session").Json();
  EXPECT_EQ(sj["provider"]["name"], "Acme");
  EXPECT_EQ(sj["roles"], json::array({"DEVELOPER"}));
  EXPECT_NE(web_.Do("POST", "/asc/olympus/v1/session", {{"provider", {{"providerId", 1}}}}, {}, false).status, 200);
}

TEST_F(AppleStandInTest, NoDeveloperTeam) {
  struct Case {
    int noTeamStatus;
    int status;
  } cases[] = {{401, 401}, {403, 403}, {0, 200}};
  int n = 0;
  for (const auto& c : cases) {
    std::string email = "t" + std::to_string(++n) + "@example.com";
    store_.AddAppleID(email, "pw", {.noTeamStatus = c.noTeamStatus});
    AppleBrowser web;
    web.base = store_.URL();
    web.widgetKey = web_.widgetKey;
    ASSERT_EQ(web.SignIn(email, "pw").status, 200);
    auto s = web.Do("GET", "/asc/olympus/v1/session");
    EXPECT_EQ(s.status, c.status);
    if (s.status == 200) {
      EXPECT_FALSE(s.Json().contains("provider"));
    }
  }
}

class AppleIrisTest : public AppleStandInTest {
 protected:
  void SignIn(StoreStandIn::AppleTeam team = {.name = "Acme"}) {
    store_.AddAppleID("dev@example.com", "pw", {.teams = {team}});
    team_ = store_.AppleTeams("dev@example.com")[0];
    ASSERT_EQ(web_.SignIn("dev@example.com", "pw").status, 200);
    ASSERT_EQ(web_.Do("GET", "/asc/olympus/v1/session").status, 200);
  }
  AppleBrowser::Res CreateKey() {
    return web_.Iris("POST", "/v1/apiKeys",
                     {{"data",
                       {{"type", "apiKeys"},
                        {"attributes",
                         {{"allAppsVisible", true},
                          {"keyType", "PUBLIC_API"},
                          {"nickname", "Quenlor"},
                          {"roles", {"APP_MANAGER"}}}}}}});
  }
  int RestStatus(const std::string& kid, const std::string& pem) {
    return Call("GET", store_.AscBase() + "/v1/apps", AscToken(kid, team_.publicProviderId, pem, Now(), Now() + 600))
        .status;
  }
  StoreStandIn::AppleTeam team_;
};

TEST_F(AppleIrisTest, KeysAreMadeDownloadedOnceAndRevoked) {
  for (bool as_pem : {false, true}) {
    SCOPED_TRACE(as_pem ? "PEM" : "base64 of DER");
    StoreStandIn store;
    AppleBrowser web;
    web.base = store.URL();
    web.widgetKey = store.AppleWeb().widgetKey;
    auto opt = store.AppleWeb();
    opt.keyAsPem = as_pem;
    opt.keyRefusalsBeforeValid = 2;
    store.SetAppleWeb(opt);
    store.AddAppleID("dev@example.com", "pw", {.teams = {{.name = "Acme"}}});
    auto team = store.AppleTeams("dev@example.com")[0];
    ASSERT_EQ(web.SignIn("dev@example.com", "pw").status, 200);
    ASSERT_EQ(web.Do("GET", "/asc/olympus/v1/session").status, 200);
    auto made = web.Iris("POST", "/v1/apiKeys",
                         {{"data",
                           {{"type", "apiKeys"},
                            {"attributes",
                             {{"allAppsVisible", true},
                              {"keyType", "PUBLIC_API"},
                              {"nickname", "Quenlor"},
                              {"roles", {"APP_MANAGER"}}}}}}});
    ASSERT_EQ(made.status, 201) << made.body;
    std::string id = made.Json()["data"]["id"];
    auto first = web.Iris("GET", "/v1/apiKeys/" + id + "?fields[apiKeys]=privateKey");
    ASSERT_EQ(first.status, 200);
    std::string value = first.Json()["data"]["attributes"]["privateKey"];
    std::string pem = value;
    if (!as_pem) {
      auto der = base::Base64Decode(value);
      ASSERT_TRUE(der.has_value());
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size()));
      ASSERT_NE(k, nullptr) << "not DER of a private key";
      EXPECT_TRUE(EVP_PKEY_is_a(k, "EC"));
      EVP_PKEY_free(k);
      pem = store.AppleAPIKeys()[0].pem;
      EXPECT_NE(pem.find(value.substr(0, 60)), std::string::npos);
    } else {
      EXPECT_TRUE(base::HasPrefix(value, "-----BEGIN PRIVATE KEY-----")) << value;
    }
    auto again = web.Iris("GET", "/v1/apiKeys/" + id + "?fields[apiKeys]=privateKey");
    EXPECT_EQ(again.Json()["data"]["attributes"]["privateKey"], "");

    // The REST side takes the new key for the team's issuer after two refusals.
    auto rest = [&] {
      return Call("GET", store.AscBase() + "/v1/apps", AscToken(id, team.publicProviderId, pem, Now(), Now() + 600))
          .status;
    };
    EXPECT_EQ(rest(), 401);
    EXPECT_EQ(rest(), 401);
    EXPECT_EQ(rest(), 200);

    auto list =
        web.Iris("GET", "/v1/apiKeys?limit=200&fields[apiKeys]=nickname,isActive,lastUsed,roles,keyType").Json();
    ASSERT_EQ(list["data"].size(), 1u);
    EXPECT_EQ(list["data"][0]["attributes"]["isActive"], true);
    EXPECT_EQ(list["data"][0]["attributes"]["keyType"], "PUBLIC_API");
    auto revoked = web.Iris("PATCH", "/v1/apiKeys/" + id,
                            {{"data", {{"type", "apiKeys"}, {"id", id}, {"attributes", {{"isActive", false}}}}}});
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    list = web.Iris("GET", "/v1/apiKeys?limit=200&fields[apiKeys]=nickname,isActive,lastUsed,roles,keyType").Json();
    EXPECT_EQ(list["data"][0]["attributes"]["isActive"], false);
    EXPECT_EQ(rest(), 401) << "a revoked key";
    auto keys = store.AppleAPIKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(keys[0].active);
    EXPECT_TRUE(keys[0].downloaded);
    EXPECT_EQ(keys[0].issuer, team.publicProviderId);
    EXPECT_EQ(keys[0].roles, std::vector<std::string>{"APP_MANAGER"});
  }
}

TEST_F(AppleIrisTest, KeyRefusals) {
  SignIn({.name = "Acme", .apiAccess = false});
  auto res = CreateKey();
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find("API access"), std::string::npos) << res.body;
  auto bad = web_.Iris("POST", "/v1/apiKeys", {{"data", {{"type", "apiKeys"}, {"attributes", {{"nickname", "Q"}}}}}});
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(web_.Iris("GET", "/v1/apiKeys/NOPE?fields[apiKeys]=privateKey").status, 404);
  EXPECT_TRUE(store_.AppleAPIKeys().empty());
}

json AppDocument(const std::string& name, const std::string& bundle_id) {
  return {
      {"data",
       {{"type", "apps"},
        {"attributes", {{"bundleId", bundle_id}, {"primaryLocale", "en-US"}, {"sku", bundle_id}}},
        {"relationships",
         {{"appInfos", {{"data", {{{"id", "${new-appInfo-id}"}, {"type", "appInfos"}}}}}},
          {"appStoreVersions", {{"data", {{{"id", "${store-version-IOS}"}, {"type", "appStoreVersions"}}}}}}}}}},
      {"included",
       {{{"type", "appInfos"},
         {"id", "${new-appInfo-id}"},
         {"relationships",
          {{"appInfoLocalizations",
            {{"data", {{{"id", "${new-appInfoLocalization-id}"}, {"type", "appInfoLocalizations"}}}}}}}}},
        {{"type", "appInfoLocalizations"},
         {"id", "${new-appInfoLocalization-id}"},
         {"attributes", {{"locale", "en-US"}, {"name", name}}}},
        {{"type", "appStoreVersions"},
         {"id", "${store-version-IOS}"},
         {"attributes", {{"platform", "IOS"}, {"versionString", "1.0"}}},
         {"relationships",
          {{"appStoreVersionLocalizations",
            {{"data", {{{"id", "${new-IOSVersionLocalization-id}"}, {"type", "appStoreVersionLocalizations"}}}}}}}}},
        {{"type", "appStoreVersionLocalizations"},
         {"id", "${new-IOSVersionLocalization-id}"},
         {"attributes", {{"locale", "en-US"}}}}}}};
}

TEST_F(AppleIrisTest, AppRecords) {
  SignIn();
  store_.AddBundleId({.identifier = "com.example.one", .name = "One"});
  store_.AddBundleId({.identifier = "com.example.two", .name = "Two"});
  auto made = web_.Iris("POST", "/v1/apps", AppDocument("One", "com.example.one"));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.Json()["data"]["id"];
  auto apps = store_.Apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].id, id);
  EXPECT_EQ(apps[0].bundleId, "com.example.one");
  EXPECT_EQ(apps[0].name, "One");
  ASSERT_EQ(store_.AppleCreatedApps().size(), 1u);
  EXPECT_EQ(store_.AppleCreatedApps()[0].issuer, team_.publicProviderId);
  EXPECT_EQ(store_.Versions().size(), 1u);

  auto dup = web_.Iris("POST", "/v1/apps", AppDocument("One", "com.example.two"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_NE(dup.body.find("name you entered is already being used"), std::string::npos) << dup.body;

  json misordered = AppDocument("Two", "com.example.two");
  std::swap(misordered["included"][0], misordered["included"][1]);
  json wrong_id = AppDocument("Two", "com.example.two");
  wrong_id["included"][2]["id"] = "${store-version}";
  struct Case {
    const char* name;
    json doc;
  } cases[] = {
      {"included out of order", misordered},
      {"another local id", wrong_id},
      {"bundle id not registered", AppDocument("Three", "com.example.three")},
  };
  for (const auto& c : cases) {
    auto res = web_.Iris("POST", "/v1/apps", c.doc);
    EXPECT_EQ(res.status, 409) << c.name;
  }
  EXPECT_EQ(store_.Apps().size(), 1u);
}

}  // namespace
}  // namespace quenlor::testsupport
