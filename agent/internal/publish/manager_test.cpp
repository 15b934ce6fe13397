// The credential store: its file, the credential operations, the cache of
// validation outcomes, key files, wiring and notifications.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal/publish/core_testing.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"

namespace quenlor::publish {
namespace {

using coretest::Fixture;
using testsupport::StandIn;

v1::PublishCredentialSet appleReq(std::string issuer, std::string key_id, std::string pem, std::string path = "") {
  v1::PublishCredentialSet r;
  r.mutable_apple()->set_issuer_id(std::move(issuer));
  r.mutable_apple()->set_key_id(std::move(key_id));
  r.mutable_apple()->set_p8_pem(std::move(pem));
  r.mutable_apple()->set_p8_path(std::move(path));
  return r;
}
v1::PublishCredentialSet googleReq(std::string sa) {
  v1::PublishCredentialSet r;
  r.mutable_google()->set_service_account_json(std::move(sa));
  return r;
}
v1::PublishCredentialSet signingReq(std::string keystore, std::string alias, std::string store_pw, std::string key_pw) {
  v1::PublishCredentialSet r;
  auto* k = r.mutable_google_signing();
  k->set_keystore(std::move(keystore));
  k->set_key_alias(std::move(alias));
  k->set_store_password(std::move(store_pw));
  k->set_key_password(std::move(key_pw));
  return r;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Store, FileHoldsExactlyTheStoredMembersInOrder) {
  Fixture f;
  ASSERT_TRUE(f.m->SetCredential(appleReq("  iss-1 \n", " KEY1 ", "the pem")));
  EXPECT_EQ(f.file(),
            "{\n"
            "  \"apple\": {\n"
            "    \"issuer_id\": \"iss-1\",\n"
            "    \"key_id\": \"KEY1\",\n"
            "    \"p8_pem\": \"the pem\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(f.storePath()), 0600u);

  ASSERT_TRUE(f.m->SetCredential(signingReq(std::string("\x00\xff\x10", 3), "upload", "storepw", "")));
  ASSERT_TRUE(f.m->SetCredential(googleReq("{\"type\":\"service_account\"}")));
  {
    std::unique_lock l(f.s().mu);
    f.s().stored.Apps.push_back({2, "com.example.app", "/p", "Example", true});
    f.s().stored.Waiting = AppleWaiting{"me@example.com", 1700000000};
    f.s().stored.AppleValidation = Validation{true, "Team", "", 1700000001};
    ASSERT_TRUE(f.s().save());
  }
  EXPECT_EQ(f.file(),
            "{\n"
            "  \"apple\": {\n"
            "    \"issuer_id\": \"iss-1\",\n"
            "    \"key_id\": \"KEY1\",\n"
            "    \"p8_pem\": \"the pem\"\n"
            "  },\n"
            "  \"google\": {\n"
            "    \"service_account_json\": \"{\\\"type\\\":\\\"service_account\\\"}\"\n"
            "  },\n"
            "  \"google_signing\": {\n"
            "    \"keystore_b64\": \"AP8Q\",\n"
            "    \"key_alias\": \"upload\",\n"
            "    \"store_password\": \"storepw\",\n"
            "    \"key_password\": \"\"\n"
            "  },\n"
            "  \"apple_validation\": {\n"
            "    \"valid\": true,\n"
            "    \"account\": \"Team\",\n"
            "    \"detail\": \"\",\n"
            "    \"validated_at_unix\": 1700000001\n"
            "  },\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"provider\": 2,\n"
            "      \"app_id\": \"com.example.app\",\n"
            "      \"project_path\": \"/p\",\n"
            "      \"label\": \"Example\",\n"
            "      \"watch\": true\n"
            "    }\n"
            "  ],\n"
            "  \"apple_waiting\": {\n"
            "    \"email\": \"me@example.com\",\n"
            "    \"since_unix\": 1700000000\n"
            "  }\n"
            "}");

  // A new Manager reads back what was written, and writes the same text.
  std::string before = f.file();
  f.Open();
  {
    std::unique_lock l(f.s().mu);
    ASSERT_TRUE(f.s().stored.Apple);
    EXPECT_EQ(f.s().stored.GoogleSigning->KeystoreB64, "AP8Q");
    ASSERT_TRUE(f.s().save());
  }
  EXPECT_EQ(f.file(), before);
}

TEST(Store, SaveReplacesTheFileWholeAndKeepsItOnFailure) {
  Fixture f;
  ASSERT_TRUE(f.m->SetCredential(appleReq("iss", "KEY1", "pem")));
  struct stat first {};
  ASSERT_EQ(::stat(f.storePath().c_str(), &first), 0);
  // A reader holding the old file keeps the old text: the new one is renamed over it.
  ASSERT_TRUE(f.m->SetCredential(googleReq("sa")));
  struct stat second {};
  ASSERT_EQ(::stat(f.storePath().c_str(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_FALSE(base::FileExists(f.storePath() + ".tmp"));

  // The temporary file can't be made: the old file stays whole, the change
  // stays in memory.
  const std::string before = f.file();
  ASSERT_EQ(::mkdir((f.storePath() + ".tmp").c_str(), 0700), 0);
  auto st = f.m->DeleteCredential(v1::PUBLISH_PROVIDER_APPLE);
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsInvalidArg(st.error()));
  EXPECT_EQ(f.file(), before);
  EXPECT_FALSE(f.m->Status().providers(0).configured());
}

TEST(Store, LoadLeavesWrongTypedMembersEmpty) {
  Fixture f;
  struct Case {
    const char* name;
    const char* text;
    bool apple, google, signing;
    size_t apps;
  } cases[] = {
      {"wrong types", R"({"apple": "not an object", "google": {"service_account_json": 5},
          "google_signing": [1], "apple_validation": {"valid": "yes", "account": "A", "validated_at_unix": 7},
          "apps": [{"provider": 1, "app_id": "a", "watch": "no"}, 3, {"provider": 1.5, "app_id": "b"}]})",
       false, true, false, 2},
      {"not JSON", "{\"apple\": {", false, false, false, 0},
      {"not an object", "[1, 2]", false, false, false, 0},
      {"apps not a list", R"({"apps": {"a": 1}, "apple": {"key_id": 3, "issuer_id": "i"}})", true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(f.storePath(), c.text));
    f.Open();
    std::shared_lock l(f.s().mu);
    const Stored& st = f.s().stored;
    EXPECT_EQ(st.Apple != nullptr, c.apple);
    EXPECT_EQ(st.Google != nullptr, c.google);
    EXPECT_EQ(st.GoogleSigning != nullptr, c.signing);
    EXPECT_EQ(st.Apps.size(), c.apps);
  }
  // The first case's details: the wrong-typed fields are empty, the rest kept.
  ASSERT_TRUE(base::WriteFileAtomic(f.storePath(), cases[0].text));
  f.Open();
  const Stored& st = f.s().stored;
  EXPECT_EQ(st.Google->ServiceAccountJSON, "");
  ASSERT_TRUE(st.AppleValidation);
  EXPECT_FALSE(st.AppleValidation->Valid);
  EXPECT_EQ(st.AppleValidation->Account, "A");
  EXPECT_EQ(st.AppleValidation->At, 7);
  EXPECT_EQ(st.Apps[0].AppID, "a");
  EXPECT_FALSE(st.Apps[0].Watch);
  EXPECT_EQ(st.Apps[1].Provider, 0);
  // An undecodable file is replaced by the first save.
  ASSERT_TRUE(base::WriteFileAtomic(f.storePath(), "garbage"));
  f.Open();
  ASSERT_TRUE(f.m->SetCredential(googleReq("sa")));
  EXPECT_EQ(f.file(), "{\n  \"google\": {\n    \"service_account_json\": \"sa\"\n  }\n}");
}

TEST(Credentials, SetReplacesRecordsAndDropsTheirValidation) {
  Fixture f;
  {
    std::unique_lock l(f.s().mu);
    f.s().stored.Apple = std::make_shared<const AppleCred>(AppleCred{"i", "K", "p", "Old Team", "individual"});
    f.s().stored.AppleValidation = Validation{true, "Old Team", "", 5};
    f.s().stored.GoogleValidation = Validation{true, "Google Play · a", "", 6};
  }
  // The upload keystore keeps the Google validation.
  ASSERT_TRUE(f.m->SetCredential(signingReq("ks", "alias", "pw", "")));
  auto status = f.m->Status();
  EXPECT_TRUE(status.providers(1).valid());
  EXPECT_TRUE(status.providers(1).signing_configured());
  EXPECT_FALSE(status.providers(1).configured());  // a keystore alone is not a Google credential
  EXPECT_EQ(status.providers(0).team_kind(), "individual");

  // A new Apple key drops the team and the validation.
  ASSERT_TRUE(f.m->SetCredential(appleReq("i2", "K2", "p2")));
  status = f.m->Status();
  ASSERT_EQ(status.providers_size(), 2);
  const auto& apple = status.providers(0);
  EXPECT_EQ(apple.provider(), v1::PUBLISH_PROVIDER_APPLE);
  EXPECT_TRUE(apple.configured());
  EXPECT_FALSE(apple.valid());
  EXPECT_EQ(apple.detail(), "");
  EXPECT_EQ(apple.validated_at_unix(), 0);
  EXPECT_EQ(apple.team_kind(), "");
  EXPECT_EQ(f.s().apple()->TeamName, "");

  // A new service account drops the Google validation.
  ASSERT_TRUE(f.m->SetCredential(googleReq("{}")));
  status = f.m->Status();
  EXPECT_TRUE(status.providers(1).configured());
  EXPECT_FALSE(status.providers(1).valid());
  EXPECT_EQ(status.providers(1).validated_at_unix(), 0);
}

TEST(Credentials, RefusalsAreBadArgumentsAndChangeNothing) {
  Fixture f;
  ASSERT_TRUE(f.m->SetCredential(appleReq("i", "K", "p")));
  const std::string before = f.file();
  struct Case {
    const char* name;
    v1::PublishCredentialSet req;
    const char* error;
  } cases[] = {
      {"nothing", v1::PublishCredentialSet(), "no credential provided"},
      {"no keystore", signingReq("", "a", "pw", "kp"), "keystore bytes, key alias, and store password are required"},
      {"no alias", signingReq("ks", "", "pw", "kp"), "keystore bytes, key alias, and store password are required"},
      {"no store password", signingReq("ks", "a", "", "kp"),
       "keystore bytes, key alias, and store password are required"},
      {"key file refused", appleReq("i2", "K2", "", f.dir.Join("AuthKey_ABC.p8")),
       "that isn't an App Store Connect key file (AuthKey_….p8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = f.m->SetCredential(c.req);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsInvalidArg(st.error()));
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(f.file(), before);
    EXPECT_EQ(f.s().apple()->KeyID, "K");
  }
  auto st = f.m->DeleteCredential(v1::PUBLISH_PROVIDER_UNSPECIFIED);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsInvalidArg(st.error()));
  EXPECT_EQ(st.error().message(), "unknown provider");
  EXPECT_EQ(f.file(), before);
}

TEST(Credentials, DeleteDropsOneStoreAndKeepsAppsAndWaiting) {
  Fixture f;
  ASSERT_TRUE(f.m->SetCredential(appleReq("i", "K", "p")));
  ASSERT_TRUE(f.m->SetCredential(googleReq("sa")));
  ASSERT_TRUE(f.m->SetCredential(signingReq("ks", "a", "pw", "")));
  {
    std::unique_lock l(f.s().mu);
    f.s().stored.Apps.push_back({1, "com.x", "", "", false});
    f.s().stored.Waiting = AppleWaiting{"e", 1};
    f.s().stored.GoogleValidation = Validation{true, "g", "", 2};
  }
  ASSERT_TRUE(f.m->DeleteCredential(v1::PUBLISH_PROVIDER_GOOGLE));
  auto j = base::ParseJSON(f.file());
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->contains("apple"));
  EXPECT_FALSE(j->contains("google"));
  EXPECT_FALSE(j->contains("google_signing"));
  EXPECT_FALSE(j->contains("google_validation"));
  EXPECT_TRUE(j->contains("apps"));
  EXPECT_TRUE(j->contains("apple_waiting"));
  ASSERT_TRUE(f.m->DeleteCredential(v1::PUBLISH_PROVIDER_APPLE));
  j = base::ParseJSON(f.file());
  EXPECT_FALSE(j->contains("apple"));
  EXPECT_TRUE(j->contains("apps"));
}

TEST(Validate, NothingStoredIsCachedAsAFailure) {
  Fixture f;
  struct Case {
    v1::PublishProvider provider;
    const char* detail;
    int status_row;  // -1: not shown
  } cases[] = {
      {v1::PUBLISH_PROVIDER_APPLE, "no App Store Connect credential configured", 0},
      {v1::PUBLISH_PROVIDER_GOOGLE, "no Google Play credential configured", 1},
      {v1::PUBLISH_PROVIDER_UNSPECIFIED, "unknown provider", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = f.m->Validate(c.provider);
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(r.detail(), c.detail);
    if (c.status_row < 0) continue;
    auto p = f.m->Status().providers(c.status_row);
    EXPECT_FALSE(p.configured());
    EXPECT_EQ(p.detail(), c.detail);
    EXPECT_EQ(p.validated_at_unix(), coretest::kNow);
  }
  EXPECT_TRUE(f.store.Requests().empty());
  // Both outcomes are in the file.
  f.Open();
  EXPECT_EQ(f.m->Status().providers(1).detail(), "no Google Play credential configured");
}

TEST(Validate, AppleAgainstTheStore) {
  Fixture f;
  f.SetApple("issuer-9", "ABCDEF1234");
  struct Case {
    StandIn::Reply reply;
    bool valid;
    const char* account;
    const char* detail;
  } cases[] = {
      {StandIn::Reply::JSON(200, R"({"data": []})"), true, "App Store Connect", ""},
      {StandIn::Reply::JSON(401, R"({"errors": [{"status": "401", "title": "Not authorized", "detail": "Provide a properly configured token."}]})"),
       false, "", "rejected by App Store Connect (check issuer ID, key ID, and .p8): Provide a properly configured token."},
      {StandIn::Reply::JSON(403, R"({"errors": [{"title": "Forbidden"}]})"), false, "",
       "rejected by App Store Connect (check issuer ID, key ID, and .p8): Forbidden"},
      {StandIn::Reply(500, "  <html>down</html>\n"), false, "", "App Store Connect returned 500: <html>down</html>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.detail);
    f.store.ClearRequests();
    f.store.Script("GET", "/api/v1/apps", {c.reply});
    auto r = f.m->Validate(v1::PUBLISH_PROVIDER_APPLE);
    EXPECT_EQ(r.valid(), c.valid);
    EXPECT_EQ(r.account(), c.account);
    EXPECT_EQ(r.detail(), c.detail);
    auto p = f.m->Status().providers(0);
    EXPECT_EQ(p.valid(), c.valid);
    EXPECT_EQ(p.detail(), c.detail);
    auto reqs = f.store.RequestsTo("GET", "/api/v1/apps");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "limit=1");
    auto parts = coretest::SplitToken(coretest::Bearer(reqs[0]));
    EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"ABCDEF1234","typ":"JWT"})");
    // The check's token lives 600 seconds.
    EXPECT_EQ(parts.claims, R"({"aud":"appstoreconnect-v1","exp":)" + std::to_string(coretest::kNow + 600) +
                                R"(,"iat":)" + std::to_string(coretest::kNow) + R"(,"iss":"issuer-9"})");
  }
  // The team name is the account once known.
  {
    std::unique_lock l(f.s().mu);
    AppleCred c = *f.s().stored.Apple;
    c.TeamName = "Example Ltd";
    f.s().stored.Apple = std::make_shared<const AppleCred>(c);
  }
  f.store.Script("GET", "/api/v1/apps", {StandIn::Reply::JSON(200, "{}")});
  EXPECT_EQ(f.m->Validate(v1::PUBLISH_PROVIDER_APPLE).account(), "Example Ltd");
}

TEST(Validate, AppleKeyProblemsNeedNoRequest) {
  Fixture f;
  struct Case {
    AppleCred cred;
    std::string detail;
  } cases[] = {
      {coretest::Cred("", "K", "p"), "issuer ID, key ID, and .p8 key are all required"},
      {coretest::Cred("i", "", "p"), "issuer ID, key ID, and .p8 key are all required"},
      {coretest::Cred("i", "K", ""), "issuer ID, key ID, and .p8 key are all required"},
      {coretest::Cred("i", "K", "not a key"), "invalid .p8 key: no PEM block found"},
      {coretest::Cred("i", "K", coretest::RSAKeyPEM(1024)), "invalid .p8 key: not an EC private key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.detail);
    auto r = validateApple(f.s(), c.cred);
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(r.detail(), c.detail);
  }
  testsupport::ClosedPort closed;
  f.s().deps.endpoints.ascBase = closed.URL();
  auto r = validateApple(f.s(), coretest::Cred("i", "K", coretest::ECKeyPEM()));
  EXPECT_EQ(r.detail().rfind("App Store Connect unreachable: ", 0), 0u) << r.detail();
  EXPECT_TRUE(f.store.Requests().empty());
}

TEST(Validate, GoogleExchangesTheAssertion) {
  Fixture f;
  const std::string key = coretest::RSAKeyPEM();
  nlohmann::json sa{{"type", "service_account"},
                    {"client_email", "bot@proj.iam.gserviceaccount.com"},
                    {"private_key", key},
                    {"project_id", "proj-1"}};
  ASSERT_TRUE(f.m->SetCredential(googleReq(sa.dump())));
  f.store.Script("POST", "/token", {StandIn::Reply::JSON(200, R"({"access_token": "ya29.x", "expires_in": 3599})")});
  auto r = f.m->Validate(v1::PUBLISH_PROVIDER_GOOGLE);
  EXPECT_TRUE(r.valid()) << r.detail();
  EXPECT_EQ(r.account(), "Google Play · bot@proj.iam.gserviceaccount.com · proj-1");
  auto p = f.m->Status().providers(1);
  EXPECT_TRUE(p.valid());
  EXPECT_EQ(p.account(), r.account());
  EXPECT_EQ(p.validated_at_unix(), coretest::kNow);
}

TEST(ReadKeyFile, RefusalsAndTheKeyIDFromTheName) {
  testsupport::TempDir dir;
  const std::string pem = coretest::ECKeyPEM();
  const std::string good = dir.Write("AuthKey_ABC123DEF4.p8", "\n" + pem + "\n\n");
  ASSERT_EQ(::mkdir(dir.Join("AuthKey_FOLDER1.p8").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.Join("AuthKey_FIFO01.p8").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(good.c_str(), dir.Join("AuthKey_LINK01.p8").c_str()), 0);
  std::string big = dir.Write("AuthKey_BIG001.p8", pem + std::string(kMaxKeyFile, '\n'));
  std::string rsa = dir.Write("AuthKey_RSA001.p8", coretest::RSAKeyPEM(1024));
  std::string p384 = dir.Write("AuthKey_P38401.p8", coretest::ECKeyPEM("P-384"));
  std::string text = dir.Write("AuthKey_TEXT01.p8", "hello");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"AuthKey_ABC123DEF4.p8", "that isn't an App Store Connect key file (AuthKey_….p8)"},
      {dir.Join("AuthKey_ABC.p8"), "that isn't an App Store Connect key file (AuthKey_….p8)"},
      {dir.Join("AuthKey_abc123.p8"), "that isn't an App Store Connect key file (AuthKey_….p8)"},
      {dir.Join("authkey_ABC123.p8"), "that isn't an App Store Connect key file (AuthKey_….p8)"},
      {dir.Join("AuthKey_ABC123.p8.bak"), "that isn't an App Store Connect key file (AuthKey_….p8)"},
      {dir.Join("AuthKey_NOFILE.p8"), "couldn't open the key file on this computer"},
      {dir.Join("AuthKey_FOLDER1.p8"), "that isn't an App Store Connect key file"},
      {dir.Join("AuthKey_FIFO01.p8"), "that isn't an App Store Connect key file"},
      {big, "that isn't an App Store Connect key file"},
      {rsa, "that file doesn't contain an App Store Connect key"},
      {p384, "that file doesn't contain an App Store Connect key"},
      {text, "that file doesn't contain an App Store Connect key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = readKeyFile(c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_EQ(r.error().message(), c.error);
  }
  for (const char* name : {"AuthKey_ABC123DEF4.p8", "AuthKey_LINK01.p8"}) {
    auto r = readKeyFile(dir.Join(name));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->pem, std::string(base::TrimSpace(pem)));
  }
  EXPECT_EQ(readKeyFile(good)->keyID, "ABC123DEF4");
  EXPECT_EQ(readKeyFile(dir.Join("AuthKey_LINK01.p8"))->keyID, "LINK01");
}

TEST(ReadKeyFile, SetCredentialTakesTheFile) {
  Fixture f;
  const std::string pem = coretest::ECKeyPEM();
  const std::string path = f.dir.Write("keys/AuthKey_FILEKEY1.p8", pem + "\n");
  ASSERT_TRUE(f.m->SetCredential(appleReq("iss", "", "ignored", path)));
  EXPECT_EQ(f.s().apple()->KeyID, "FILEKEY1");
  EXPECT_EQ(f.s().apple()->P8PEM, std::string(base::TrimSpace(pem)));
  ASSERT_TRUE(f.m->SetCredential(appleReq("iss", "GIVEN1", "", path)));
  EXPECT_EQ(f.s().apple()->KeyID, "GIVEN1");
}

TEST(Wiring, SettersAndNotifications) {
  Fixture f;
  f.m->SetBuildService("https://api.example.com//", [] { return std::string("tok"); });
  f.m->SetProjectsRoot("/projects");
  {
    std::shared_lock l(f.s().mu);
    EXPECT_EQ(f.s().buildAPI, "https://api.example.com");
    EXPECT_EQ(f.s().buildToken(), "tok");
    EXPECT_EQ(f.s().projectsRoot, "/projects");
  }
  std::vector<std::string> sent;
  // Before the watcher stores its function nothing is sent.
  f.s().notify("T", "B");
  f.s().notifyLink("T", "B", "/x");
  EXPECT_TRUE(sent.empty());
  {
    std::lock_guard l(f.s().tfMu);
    f.s().notifyFn = [&](const std::string& t, const std::string& b) { sent.push_back("plain " + t + "|" + b); };
  }
  f.s().notifyLink("T", "B", "/x");
  f.m->SetLinkNotify(
      [&](const std::string& t, const std::string& b, const std::string& p) { sent.push_back("link " + t + "|" + b + "|" + p); });
  f.s().notifyLink("T2", "B2", "/testflight");
  f.s().notify("T3", "B3");
  EXPECT_EQ(sent, (std::vector<std::string>{"plain T|B", "link T2|B2|/testflight", "plain T3|B3"}));
}

TEST(Wiring, EndpointsFromTheEnvironment) {
  struct Case {
    const char* apple;
    const char* play;
    std::string asc, idmsa, web, playHost;
  } cases[] = {
      {"http://127.0.0.1:8080/", nullptr, "http://127.0.0.1:8080/api", "http://127.0.0.1:8080/idmsa",
       "http://127.0.0.1:8080/asc", Endpoints().playHost},
      {"http://localhost:8080", nullptr, Endpoints().ascBase, Endpoints().idmsaBase, Endpoints().ascWebBase,
       Endpoints().playHost},
      {"http://127.0.0.1:", "http://127.0.0.1:9/", "http://127.0.0.1:/api", "http://127.0.0.1:/idmsa",
       "http://127.0.0.1:/asc", "http://127.0.0.1:9"},
      {"http://127.0.0.1/", "https://127.0.0.1:9", Endpoints().ascBase, Endpoints().idmsaBase,
       Endpoints().ascWebBase, Endpoints().playHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apple);
    testsupport::ScopedEnv apple("QUENLOR_DEV_FAKE_APPLE", c.apple);
    testsupport::ScopedEnv play("QUENLOR_DEV_FAKE_PLAY", c.play);
    Endpoints e = EndpointsFromEnv();
    EXPECT_EQ(e.ascBase, c.asc);
    EXPECT_EQ(e.idmsaBase, c.idmsa);
    EXPECT_EQ(e.ascWebBase, c.web);
    EXPECT_EQ(e.playHost, c.playHost);
  }
}

}  // namespace
}  // namespace quenlor::publish
