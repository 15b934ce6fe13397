#include "agent/internal/account/account.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "agent/internal/account/status_text.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::account {
namespace {

using nlohmann::json;
using testsupport::StandIn;
using testsupport::TempDir;
using Reply = StandIn::Reply;

json Body(const StandIn::Request& r) { return json::parse(r.body); }

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AccountClient, RequestsCarryExactPathsHeadersAndSortedBodies) {
  StandIn api;
  api.Route("POST", "/v1/auth/verify", [](const auto&) { return Reply::JSON(200, R"({"access_token":"tok-1"})"); });
  api.Route("POST", "/v1/auth/magic-link", [](const auto&) { return Reply::JSON(200, "{}"); });
  base::Stop stop;
  for (std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    api.ClearRequests();
    Client c{api.URL() + suffix, nullptr};
    ASSERT_TRUE(c.StartMagicLink(stop, "me@example.test"));
    auto token = c.VerifyMagicLink(stop, "me@example.test", "123456");
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, "tok-1");
    auto reqs = api.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/auth/magic-link");
    EXPECT_EQ(reqs[0].body, R"({"email":"me@example.test"})");
    EXPECT_EQ(reqs[1].target, "/v1/auth/verify");
    EXPECT_EQ(reqs[1].body, R"({"code":"123456","email":"me@example.test"})");
    for (const auto& r : reqs) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.Header("Authorization"), "");
    }
  }
}

TEST(AccountClient, ServiceErrorsAndBadAnswersBecomePlainErrors) {
  StandIn api;
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // exact text, or prefix when it ends with "*"
    int status;
  } cases[] = {
      {"json error member", Reply::JSON(400, R"({"error":"that code is not right"})"), "that code is not right", 400},
      {"html 502", Reply(502, "<html>bad gateway</html>", {{"Content-Type", "text/html"}}),
       "POST /v1/auth/verify: 502 Bad Gateway", 502},
      {"error member not text", Reply::JSON(401, R"({"error":42})"), "POST /v1/auth/verify: 401 Unauthorized", 401},
      {"empty error member", Reply::JSON(403, R"({"error":""})"), "POST /v1/auth/verify: 403 Forbidden", 403},
      {"no token", Reply::JSON(200, R"({"user":"x"})"), "verify response missing access_token", 0},
      {"empty token", Reply::JSON(200, R"({"access_token":""})"), "verify response missing access_token", 0},
      {"token not text", Reply::JSON(200, R"({"access_token":7})"), "decode verify response: *", 0},
      {"not json", Reply(200, "<html>hello</html>"), "decode verify response: invalid JSON*", 0},
      {"array", Reply::JSON(200, "[1,2]"), "decode verify response: invalid JSON: expected an object", 0},
      {"too large", Reply::JSON(200, R"({"access_token":")" + std::string(kMaxAnswerBytes, 'a') + "\"}"),
       "POST /v1/auth/verify: *", 0},
      {"cut off", Reply::CutOff(R"({"access_token":"to)"), "POST /v1/auth/verify: *", 0},
  };
  base::Stop stop;
  Client c{api.URL(), nullptr};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api.Script("POST", "/v1/auth/verify", {tc.reply});
    auto token = c.VerifyMagicLink(stop, "me@example.test", "000000");
    ASSERT_FALSE(token);
    const std::string& msg = token.error().message();
    if (tc.want.back() == '*') {
      EXPECT_EQ(msg.substr(0, tc.want.size() - 1), tc.want.substr(0, tc.want.size() - 1)) << msg;
    } else {
      EXPECT_EQ(msg, tc.want);
    }
    EXPECT_EQ(APIStatus(token.error()), tc.status);
    EXPECT_EQ(msg.find("000000"), std::string::npos);
  }
}

TEST(AccountClient, UnreachableServiceNamesThePath) {
  int port;
  {
    StandIn gone;
    port = gone.Port();
  }
  Client c{"http://127.0.0.1:" + std::to_string(port), nullptr};
  base::Stop stop;
  auto st = c.StartMagicLink(stop, "me@example.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("POST /v1/auth/magic-link: ", 0), 0u) << st.error().message();
  EXPECT_EQ(APIStatus(st.error()), 0);
}

TEST(AccountClient, StartApprovalMapsMissingFeatureAndChecksFields) {
  StandIn api;
  base::Stop stop;
  Client c{api.URL(), nullptr};
  api.Route("POST", "/v1/auth/login-approval/start", [](const auto&) {
    return Reply::JSON(200, R"({"request_id":"r1","poll_secret":"s3cret","match_code":42,"expires_in":300})");
  });
  auto a = c.StartApproval(stop, "me@example.test", "box", "linux");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->RequestID, "r1");
  EXPECT_EQ(a->PollSecret, "s3cret");
  EXPECT_EQ(a->MatchCode, 42);
  EXPECT_EQ(a->ExpiresIn, std::chrono::seconds(300));
  EXPECT_EQ(api.Requests().back().body, R"({"device_name":"box","email":"me@example.test","os":"linux"})");

  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply(404), "approve-on-phone sign-in isn't available"},
      {Reply(405), "approve-on-phone sign-in isn't available"},
      {Reply(500), "POST /v1/auth/login-approval/start: 500 Internal Server Error"},
      {Reply::JSON(200, R"({"request_id":"r1"})"), "decode approval response: missing request_id or poll_secret"},
      {Reply::JSON(200, R"({"request_id":"r1","poll_secret":"s","match_code":"12"})"),
       "decode approval response: member \"match_code\" is not a whole number"},
      {Reply(200, "nope"), "decode approval response: invalid JSON*"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    api.Script("POST", "/v1/auth/login-approval/start", {tc.reply});
    auto r = c.StartApproval(stop, "me@example.test", "box", "linux");
    ASSERT_FALSE(r);
    if (tc.want.back() == '*') {
      EXPECT_EQ(r.error().message().rfind(tc.want.substr(0, tc.want.size() - 1), 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
  api.Script("POST", "/v1/auth/login-approval/start", {Reply(404)});
  auto r = c.StartApproval(stop, "me@example.test", "box", "linux");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kApprovalUnsupported));
}

TEST(AccountClient, PollApprovalOutcomes) {
  StandIn api;
  base::Stop stop;
  Client c{api.URL(), nullptr};
  Approval a{"r1", "s3cret", 7, std::chrono::seconds(60)};
  struct Case {
    Reply reply;
    std::string token;  // expected token, "" for none
    std::string error;  // expected error text, "" for none
  } cases[] = {
      {Reply::JSON(200, R"({"status":"pending"})"), "", ""},
      {Reply::JSON(200, R"({"status":"APPROVED","access_token":"t"})"), "", ""},
      {Reply::JSON(200, R"({"status":"approved","access_token":"tok"})"), "tok", ""},
      {Reply::JSON(200, R"({"status":"approved"})"), "", "approval response missing access_token"},
      {Reply::JSON(200, R"({"status":"denied"})"), "", "the sign-in was denied on the phone"},
      {Reply::JSON(200, R"({"status":"expired"})"), "", "the phone approval request expired"},
      {Reply(404), "", "the phone approval request expired"},
      {Reply(200, "{"), "", "decode approval poll: *"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.reply.body);
    api.Script("POST", "/v1/auth/login-approval/poll", {tc.reply});
    auto r = c.PollApproval(stop, a);
    if (!tc.error.empty()) {
      ASSERT_FALSE(r);
      if (tc.error.back() == '*') {
        EXPECT_EQ(r.error().message().rfind(tc.error.substr(0, tc.error.size() - 1), 0), 0u);
      } else {
        EXPECT_EQ(r.error().message(), tc.error);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->value_or(""), tc.token);
  }
  EXPECT_EQ(api.Requests().back().body, R"({"poll_secret":"s3cret","request_id":"r1"})");
}

TEST(AccountClient, WaitApprovalRidesOutFailuresUntilAnOutcome) {
  StandIn api;
  base::Stop stop;
  Client c{api.URL(), nullptr};
  Approval a{"r1", "s", 7, std::chrono::seconds(0)};
  api.Script("POST", "/v1/auth/login-approval/poll",
             {Reply::JSON(200, R"({"status":"pending"})"), Reply(500), Reply(200, "garbage"),
              Reply::JSON(200, R"({"status":"approved"})"),  // no token: a passing failure
              Reply::JSON(200, R"({"status":"approved","access_token":"tok"})")});
  auto tok = c.WaitApproval(stop, a, std::chrono::milliseconds(10));
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(*tok, "tok");
  EXPECT_EQ(api.RequestsTo("POST", "/v1/auth/login-approval/poll").size(), 5u);

  api.Script("POST", "/v1/auth/login-approval/poll", {Reply::JSON(200, R"({"status":"pending"})"), Reply(404)});
  auto expired = c.WaitApproval(stop, a, std::chrono::milliseconds(10));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(kApprovalExpired));

  api.Script("POST", "/v1/auth/login-approval/poll", {Reply::JSON(200, R"({"status":"denied"})")});
  auto denied = c.WaitApproval(stop, a, std::chrono::milliseconds(10));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(kApprovalDenied));
}

TEST(AccountClient, WaitApprovalGivesUpAtTheApprovalsLifeOrWhenStopped) {
  StandIn api;
  api.Route("POST", "/v1/auth/login-approval/poll", [](const auto&) { return Reply::JSON(200, R"({"status":"pending"})"); });
  Client c{api.URL(), nullptr};
  base::Stop stop;
  Approval a{"r1", "s", 7, std::chrono::seconds(1)};
  auto r = c.WaitApproval(stop, a, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the phone approval request expired");

  Approval forever{"r1", "s", 7, std::chrono::seconds(0)};
  std::thread raiser([&] {
    testsupport::WaitUntil([&] { return api.Requests().size() >= 3; });
    stop.Raise();
  });
  auto stopped = c.WaitApproval(stop, forever, std::chrono::milliseconds(20));
  raiser.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kCanceled));
}

TEST(AccountClient, RegisterSendsTheDeviceAndChecksTheAnswer) {
  StandIn api;
  base::Stop stop;
  Client c{api.URL(), nullptr};
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  api.Script("POST", "/v1/devices/register",
             {Reply::JSON(201, R"({"device":{"id":"dev-1"},"device_token":"dt-1"})")});
  auto r = c.Register(stop, *id, "acct-token", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, "dev-1");
  EXPECT_EQ(r->DeviceToken, "dt-1");
  auto req = api.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer acct-token");
  json body = Body(req);
  std::string name = Hostname();
  if (base::TrimSpace(name).empty()) name = "agent";
  json want = {{"kind", "agent"},
               {"managed", true},
               {"name", name},
               {"platform", "linux"},
               {"public_key", base::Base64Encode(id->Public())}};
  EXPECT_EQ(body, want);
  // Members in ascending order of name.
  EXPECT_EQ(req.body.find("\"kind\""), 1u);

  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {R"({"device":{"id":"dev-1"}})", "register response missing device id or token"},
      {R"({"device_token":"dt"})", "register response missing device id or token"},
      {R"({"device":"dev-1","device_token":"dt"})", "decode register response: member \"device\" is not an object"},
      {R"({"device":{"id":5},"device_token":"dt"})", "decode register response: member \"id\" is not a string"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    api.Script("POST", "/v1/devices/register", {Reply::JSON(200, tc.answer)});
    auto bad = c.Register(stop, *id, "acct-token", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), tc.want);
  }
}

// A register route that refuses (409) the keys in `refused` and accepts the rest.
struct KeyService {
  std::mutex mu;
  std::set<std::string> refused;  // base64 public keys
  std::vector<std::string> tried;
  int other_status = 0;  // when set, answers every non-refused key with it

  void Install(StandIn& api) {
    api.Route("POST", "/v1/devices/register", [this](const StandIn::Request& r) {
      std::lock_guard lock(mu);
      std::string key = json::parse(r.body).at("public_key");
      tried.push_back(key);
      if (refused.count(key)) return Reply::JSON(409, R"({"error":"this computer belongs to another account"})");
      if (other_status) return Reply::JSON(other_status, R"({"error":"service trouble"})");
      return Reply::JSON(200, R"({"device":{"id":"dev-)" + std::to_string(tried.size()) + R"("},"device_token":"tok"})");
    });
  }
};

std::string B64(const identity::Identity& id) { return base::Base64Encode(id.Public()); }

TEST(RegisterWithSavedKeys, RefusedKeyIsKeptAndANewKeyBecomesActive) {
  TempDir tmp;
  StandIn api;
  KeyService svc;
  svc.Install(api);
  std::string path = tmp.Join("quenlor/identity.key");
  auto first = identity::LoadOrCreate(path);
  ASSERT_TRUE(first);
  svc.refused.insert(B64(*first));

  Client c{api.URL(), nullptr};
  base::Stop stop;
  auto r = c.RegisterWithSavedKeys(stop, path, "acct", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, "dev-2");

  auto now = identity::Load(path);
  ASSERT_TRUE(now);
  EXPECT_NE(now->Public(), first->Public());
  ASSERT_EQ(svc.tried.size(), 2u);
  EXPECT_EQ(svc.tried[1], B64(*now));

  std::string folder = tmp.Join("quenlor/identity-keys");
  auto files = List(folder);
  ASSERT_EQ(files.size(), 2u);
  const std::string hex = base::HexEncode(first->Public());
  EXPECT_TRUE(std::count(files.begin(), files.end(), hex + ".key"));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& f : files) {
    ASSERT_EQ(stat((folder + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(RegisterWithSavedKeys, AcceptedSavedKeyBecomesTheIdentity) {
  TempDir tmp;
  StandIn api;
  KeyService svc;
  svc.Install(api);
  std::string path = tmp.Join("identity.key");
  auto active = identity::LoadOrCreate(path);
  auto saved = identity::Generate();
  auto refused_saved = identity::Generate();
  ASSERT_TRUE(active && saved && refused_saved);
  // "0..." sorts before any other name, so the refused saved key is tried first.
  ASSERT_TRUE(identity::Save(tmp.Join("identity-keys/0-refused.key"), *refused_saved));
  ASSERT_TRUE(identity::Save(tmp.Join("identity-keys/1-saved.key"), *saved));
  tmp.Write("identity-keys/2-broken.key", "not a key");
  svc.refused = {B64(*active), B64(*refused_saved)};

  Client c{api.URL(), nullptr};
  base::Stop stop;
  auto r = c.RegisterWithSavedKeys(stop, path, "acct", false);
  ASSERT_TRUE(r) << r.error().message();
  auto now = identity::Load(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Private(), saved->Private());
  EXPECT_EQ(svc.tried, (std::vector<std::string>{B64(*active), B64(*refused_saved), B64(*saved)}));
  EXPECT_EQ(List(tmp.Join("identity-keys")).size(), 4u);  // the active key was added
}

TEST(RegisterWithSavedKeys, ManagedRefusalAndOtherFailuresChangeNoIdentity) {
  TempDir tmp;
  StandIn api;
  KeyService svc;
  svc.Install(api);
  std::string path = tmp.Join("identity.key");
  auto active = identity::LoadOrCreate(path);
  ASSERT_TRUE(active);
  std::string before = Slurp(path);
  svc.refused.insert(B64(*active));
  Client c{api.URL(), nullptr};
  base::Stop stop;

  auto managed = c.RegisterWithSavedKeys(stop, path, "acct", true);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(), "this computer belongs to another account");
  EXPECT_EQ(APIStatus(managed.error()), 409);
  EXPECT_FALSE(base::FileExists(tmp.Join("identity-keys")));
  EXPECT_EQ(Slurp(path), before);
  EXPECT_TRUE(json::parse(api.Requests().back().body).at("managed").get<bool>());

  // A saved key answered with something other than 409 ends the attempt.
  auto saved = identity::Generate();
  ASSERT_TRUE(saved);
  ASSERT_TRUE(identity::Save(tmp.Join("identity-keys/a.key"), *saved));
  svc.other_status = 500;
  svc.tried.clear();
  auto failed = c.RegisterWithSavedKeys(stop, path, "acct", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "service trouble");
  EXPECT_EQ(svc.tried.size(), 2u);
  EXPECT_EQ(Slurp(path), before);

  // A damaged identity file is never replaced by registration.
  std::string damaged = tmp.Write("identity.key", "garbage");
  auto refused = c.RegisterWithSavedKeys(stop, damaged, "acct", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Slurp(damaged), "garbage");
}

TEST(AccountClient, WorksOverHTTPSWithATrustedCertificate) {
  StandIn api(StandIn::Options{.tls = true});
  api.Route("POST", "/v1/auth/verify", [](const auto&) { return Reply::JSON(200, R"({"access_token":"tls-tok"})"); });
  httpc::Client::Options o;
  o.caFile = api.CAFile();
  Client c{api.URL(), std::make_shared<httpc::Client>(o)};
  base::Stop stop;
  auto tok = c.VerifyMagicLink(stop, "me@example.test", "123456");
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(*tok, "tls-tok");
}

TEST(StatusText, StandardReasons) {
  EXPECT_EQ(StatusText(409), "409 Conflict");
  EXPECT_EQ(StatusText(502), "502 Bad Gateway");
  EXPECT_EQ(StatusText(599), "599");
}

}  // namespace
}  // namespace quenlor::account
