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

}  // namespace
}  // namespace quenlor::testsupport
