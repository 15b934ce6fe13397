#include "agent/internal/integrations/refresh.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

using Clock = std::chrono::system_clock;
using Fields = std::map<std::string, std::string>;
using testsupport::StandIn;
using testsupport::TempDir;

int64_t Unix(Clock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
int64_t NowUnix() { return Unix(Clock::now()); }

std::map<std::string, std::string> FormOf(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const auto& kv : base::Split(body, '&')) {
    auto eq = kv.find('=');
    out[base::FormDecode(kv.substr(0, eq))] = eq == std::string::npos ? "" : base::FormDecode(kv.substr(eq + 1));
  }
  return out;
}

TEST(BearerExpiringTest, Margins) {
  const auto now = Clock::now();
  const int64_t t = Unix(now);
  struct Case {
    const char* name;
    Fields fields;
    bool expiring;
  };
  const Case cases[] = {
      {"300 seconds ahead", {{"refresh_token", "r"}, {"expires_at", std::to_string(t + 300)}}, true},
      {"301 seconds ahead", {{"refresh_token", "r"}, {"expires_at", std::to_string(t + 301)}}, false},
      {"long past", {{"refresh_token", "r"}, {"expires_at", "1"}}, true},
      {"no refresh token", {{"expires_at", std::to_string(t)}}, false},
      {"empty refresh token", {{"refresh_token", ""}, {"expires_at", std::to_string(t)}}, false},
      {"not a number", {{"refresh_token", "r"}, {"expires_at", "soon"}}, false},
      {"a fraction", {{"refresh_token", "r"}, {"expires_at", "12.5"}}, false},
      {"no expiry", {{"refresh_token", "r"}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BearerExpiring(c.fields, now), c.expiring);
  }
}

TEST(ApplyRefreshedTest, OnlyWhileTheSentTokenIsStored) {
  Providers stored{{"p", StoredCred{{{"access_token", "a1"}, {"refresh_token", "r1"}, {"other", "x"}}, "L", 5}}};
  EXPECT_FALSE(ApplyRefreshed(stored, "missing", "r1", {{"access_token", "a2"}}));
  EXPECT_FALSE(ApplyRefreshed(stored, "p", "r0", {{"access_token", "a2"}}));
  EXPECT_EQ(stored["p"].fields["access_token"], "a1");
  EXPECT_EQ(stored["p"].updatedAt, 5);

  ASSERT_TRUE(ApplyRefreshed(stored, "p", "r1", {{"access_token", "a2"}, {"refresh_token", ""}}));
  EXPECT_EQ(stored["p"].fields, (Fields{{"access_token", "a2"}, {"refresh_token", "r1"}, {"other", "x"}}));
  EXPECT_GE(stored["p"].updatedAt, NowUnix() - 5);
}

/// A config folder with a vault, a token endpoint and the service's refresh
/// endpoint on one loopback stand-in.
class RefreshTest : public ::testing::Test {
 protected:
  std::string VaultPath() const { return dir_.Join(std::string(kVaultFile)); }

  void Store(const std::string& provider, Fields fields) {
    ASSERT_TRUE(UpdateVault(VaultPath(), true, [&](Providers& p) {
      p[provider] = StoredCred{std::move(fields), "label", 1};
      return true;
    }));
  }
  Fields Stored(const std::string& provider) {
    auto v = LoadVault(VaultPath());
    EXPECT_TRUE(v);
    return v ? (*v)[provider].fields : Fields();
  }
  /// Refresh material for the stand-in's token endpoint.
  std::string Material(const std::string& method = "client_secret_basic") const {
    return base::EncodeJSON(nlohmann::json{{"client_id", "cid"},
                                           {"client_secret", "csecret"},
                                           {"resource", "https://mcp.example/mcp"},
                                           {"token_endpoint", server_.URL() + "/token"},
                                           {"token_endpoint_auth_method", method}});
  }
  /// A token endpoint that rotates refresh tokens: each one works once.
  void RotatingTokenEndpoint() {
    server_.Route("POST", "/token", [this](const StandIn::Request& r) {
      auto form = FormOf(r.body);
      if (form["grant_type"] != "refresh_token" || form["resource"] != "https://mcp.example/mcp") {
        return StandIn::Reply::JSON(400, R"({"error":"invalid_request"})");
      }
      std::lock_guard lk(mu_);
      const std::string& rt = form["refresh_token"];
      if (spent_.count(rt) || rt.rfind("rt", 0) != 0) return StandIn::Reply::JSON(400, R"({"error":"invalid_grant"})");
      spent_.insert(rt);
      int n = std::stoi(rt.substr(2)) + 1;
      return StandIn::Reply::JSON(200, "{\"access_token\":\"at" + std::to_string(n) + "\",\"refresh_token\":\"rt" +
                                           std::to_string(n) + "\",\"expires_in\":3600,\"token_type\":\"Bearer\"}");
    });
  }

  TempDir dir_;
  StandIn server_;
  base::Stop stop_;
  Refresher refresher_;
  std::mutex mu_;
  std::set<std::string> spent_;
};

TEST_F(RefreshTest, DirectRoadWithARotatingRefreshToken) {
  RotatingTokenEndpoint();
  Store("mcp:linear", {{"access_token", "at1"},
                       {"refresh_token", "rt1"},
                       {"expires_at", std::to_string(NowUnix() + 60)},
                       {"__mcp", "{}"},
                       {"__mcp_oauth", Material()}});
  Store("fresh", {{"access_token", "x"}, {"refresh_token", "y"}, {"expires_at", std::to_string(NowUnix() + 3600)}});

  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "devtok");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->refreshed, 1);
  EXPECT_TRUE(run->failed.empty());
  Fields f = Stored("mcp:linear");
  EXPECT_EQ(f["access_token"], "at2");
  EXPECT_EQ(f["refresh_token"], "rt2");
  EXPECT_NEAR(std::stoll(f["expires_at"]), NowUnix() + 3600, 5);
  EXPECT_EQ(f["__mcp_oauth"], Material());

  auto reqs = server_.RequestsTo("POST", "/token");
  ASSERT_EQ(reqs.size(), 1u);
  // client_secret_basic: the client authenticates in the header, not the form.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic Y2lkOmNzZWNyZXQ=");
  EXPECT_EQ(FormOf(reqs[0].body).count("client_secret"), 0u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(server_.RequestsTo("*", "/v1/*").empty());

  // Not expiring any more: a second run asks nobody.
  run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "devtok");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->refreshed, 0);
  EXPECT_EQ(server_.RequestsTo("POST", "/token").size(), 1u);
}

TEST_F(RefreshTest, ATokenEndpointThatKeepsTheRefreshToken) {
  server_.Route("POST", "/token", [](const StandIn::Request& r) {
    auto form = FormOf(r.body);
    // client_secret_post: both in the form.
    if (form["client_id"] != "cid" || form["client_secret"] != "csecret") return StandIn::Reply(401);
    return StandIn::Reply::JSON(200, R"({"access_token":"new-at"})");
  });
  const std::string expires = std::to_string(NowUnix() - 10);
  Store("p", {{"access_token", "old"}, {"refresh_token", "keep"}, {"expires_at", expires},
              {"__mcp_oauth", Material("client_secret_post")}});
  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->refreshed, 1);
  Fields f = Stored("p");
  EXPECT_EQ(f["access_token"], "new-at");
  EXPECT_EQ(f["refresh_token"], "keep");
  EXPECT_EQ(f["expires_at"], expires);  // no expires_in: the old one stays
}

TEST_F(RefreshTest, ServiceRoad) {
  std::atomic<int> calls{0};
  server_.Route("POST", "/v1/agent/integrations/github/oauth/refresh", [&](const StandIn::Request& r) {
    ++calls;
    if (r.Header("Authorization") != "Bearer devtok" || r.body != R"({"refresh_token":"grt"})") {
      return StandIn::Reply(403);
    }
    return StandIn::Reply::JSON(200, R"({"fields":{"access_token":"gat2","expires_at":"4000000000"}})");
  });
  server_.Route("POST", "/v1/agent/integrations/slack/oauth/refresh",
                [](const StandIn::Request&) { return StandIn::Reply::JSON(200, R"({"fields":{}})"); });
  const std::string soon = std::to_string(NowUnix() + 100);
  // Text in "__mcp_oauth" that isn't refresh material goes to the service too.
  Store("github", {{"access_token", "gat1"}, {"refresh_token", "grt"}, {"expires_at", soon},
                   {"__mcp_oauth", "not material"}});
  Store("slack", {{"access_token", "s"}, {"refresh_token", "srt"}, {"expires_at", soon}});
  Store("plain", {{"api_key", "k"}, {"expires_at", soon}});  // no refresh token: never refreshed

  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL() + "/", "devtok");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->refreshed, 2);
  EXPECT_TRUE(run->failed.empty());
  EXPECT_EQ(calls.load(), 1);
  Fields g = Stored("github");
  EXPECT_EQ(g["access_token"], "gat2");
  EXPECT_EQ(g["expires_at"], "4000000000");
  EXPECT_EQ(g["refresh_token"], "grt");
  // An empty "fields" answer counts, and only the stamp changes.
  auto v = LoadVault(VaultPath());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["slack"].fields["access_token"], "s");
  EXPECT_GE((*v)["slack"].updatedAt, NowUnix() - 5);
  EXPECT_EQ((*v)["plain"].updatedAt, 1);
}

TEST_F(RefreshTest, RefreshCredErrors) {
  server_.Route("POST", "/v1/agent/integrations/github/oauth/refresh",
                [](const StandIn::Request&) { return StandIn::Reply(502, "bad gateway"); });
  server_.Route("POST", "/token",
                [](const StandIn::Request&) { return StandIn::Reply::JSON(200, R"({"token_type":"Bearer"})"); });
  httpc::Client http;
  struct Case {
    const char* name;
    Fields fields;
    std::string err;
  };
  const Case cases[] = {
      {"service refuses", {{"refresh_token", "r"}}, "refresh github: quenlor-control returned 502"},
      {"incomplete material", {{"refresh_token", "r"}, {"__mcp_oauth", R"({"client_id":"c"})"}},
       "incomplete refresh material"},
      {"no access token", {{"refresh_token", "r"}, {"__mcp_oauth", Material()}}, "refresh response had no access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RefreshCred(stop_, &http, server_.URL(), "devtok", "github", c.fields);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST_F(RefreshTest, FailuresBackOffForThirtyMinutes) {
  server_.Route("POST", "/v1/agent/integrations/p/oauth/refresh",
                [](const StandIn::Request&) { return StandIn::Reply(401); });
  const auto t0 = Clock::now();
  Store("p", {{"refresh_token", "r1"}, {"expires_at", std::to_string(Unix(t0) + 10)}});
  auto at = [&](std::chrono::seconds d) { return refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "tok", nullptr, [=] { return t0 + d; }); };
  auto tries = [&] { return server_.RequestsTo("POST", "/v1/agent/integrations/p/oauth/refresh").size(); };

  auto run = at(std::chrono::seconds(0));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->failed, std::vector<std::string>{"p"});
  EXPECT_EQ(tries(), 1u);

  run = at(std::chrono::seconds(1799));
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->failed.empty());
  EXPECT_EQ(tries(), 1u);

  run = at(std::chrono::seconds(1800));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->failed, std::vector<std::string>{"p"});
  EXPECT_EQ(tries(), 2u);

  // A new refresh token (the user signed in again) is tried at once.
  Store("p", {{"refresh_token", "r2"}, {"expires_at", std::to_string(Unix(t0) + 10)}});
  run = at(std::chrono::seconds(1801));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->failed, std::vector<std::string>{"p"});
  EXPECT_EQ(tries(), 3u);
}

TEST_F(RefreshTest, NothingWithoutAServiceAddress) {
  RotatingTokenEndpoint();
  Store("p", {{"refresh_token", "rt1"}, {"expires_at", "1"}, {"__mcp_oauth", Material()}});
  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), "", "tok");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->refreshed, 0);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RefreshTest, AnUnreadableVaultEndsTheRun) {
  dir_.Write(std::string(kVaultFile), "not a vault");
  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "tok");
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Is(kCorruptVault)) << run.error().message();
}

TEST_F(RefreshTest, NewTokensOfAFailedWriteAreKeptForTheNextRun) {
  RotatingTokenEndpoint();
  Store("p", {{"access_token", "at1"}, {"refresh_token", "rt1"}, {"expires_at", std::to_string(NowUnix() + 10)},
              {"__mcp_oauth", Material()}});
  // A folder where the vault's temporary file goes makes the write fail.
  ASSERT_EQ(mkdir((VaultPath() + ".tmp").c_str(), 0700), 0);
  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "tok");
  ASSERT_FALSE(run);
  EXPECT_EQ(Stored("p")["refresh_token"], "rt1");  // rt1 is spent at the server now
  ASSERT_EQ(rmdir((VaultPath() + ".tmp").c_str()), 0);

  // The next run writes what the failed one got, without a new refresh.
  run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "tok");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->refreshed, 1);
  EXPECT_TRUE(run->failed.empty());
  Fields f = Stored("p");
  EXPECT_EQ(f["access_token"], "at2");
  EXPECT_EQ(f["refresh_token"], "rt2");
  EXPECT_EQ(server_.RequestsTo("POST", "/token").size(), 1u);
}

TEST_F(RefreshTest, KeptTokensThatExpireAreRefreshedWithTheirOwnRefreshToken) {
  // The token endpoint gives short-lived tokens: kept ones still expire.
  std::atomic<int> n{1};
  server_.Route("POST", "/token", [&](const StandIn::Request& r) {
    auto form = FormOf(r.body);
    int cur = n.load();
    if (form["refresh_token"] != "rt" + std::to_string(cur)) return StandIn::Reply::JSON(400, R"({"error":"invalid_grant"})");
    n = cur + 1;
    return StandIn::Reply::JSON(200, "{\"access_token\":\"at" + std::to_string(cur + 1) + "\",\"refresh_token\":\"rt" +
                                         std::to_string(cur + 1) + "\",\"expires_in\":60}");
  });
  Store("p", {{"access_token", "at1"}, {"refresh_token", "rt1"}, {"expires_at", "1"}, {"__mcp_oauth", Material()}});
  ASSERT_EQ(mkdir((VaultPath() + ".tmp").c_str(), 0700), 0);
  ASSERT_FALSE(refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "tok"));
  ASSERT_EQ(rmdir((VaultPath() + ".tmp").c_str()), 0);

  // The connection test's single refresh takes the same road: the kept
  // rt2 is the one sent, and the result is written.
  Fields stored = Stored("p");
  SingleRefresh one;
  {
    std::lock_guard lk(refresher_.RunMu());
    httpc::Client http;
    one = refresher_.RefreshStored(stop_, &http, VaultPath(), server_.URL(), "tok", "p", stored);
  }
  ASSERT_TRUE(one.refreshed) << one.refreshed.error().message();
  ASSERT_TRUE(one.written) << one.written.error().message();
  EXPECT_EQ(one.fields["access_token"], "at3");
  Fields f = Stored("p");
  EXPECT_EQ(f["access_token"], "at3");
  EXPECT_EQ(f["refresh_token"], "rt3");
}

TEST_F(RefreshTest, TheConnectionTestsRefreshKeepsAFailedWrite) {
  RotatingTokenEndpoint();
  Store("p", {{"access_token", "at1"}, {"refresh_token", "rt1"}, {"expires_at", "1"}, {"__mcp_oauth", Material()}});
  ASSERT_EQ(mkdir((VaultPath() + ".tmp").c_str(), 0700), 0);
  SingleRefresh one;
  {
    std::lock_guard lk(refresher_.RunMu());
    one = refresher_.RefreshStored(stop_, nullptr, VaultPath(), server_.URL(), "tok", "p", Stored("p"));
  }
  EXPECT_TRUE(one.refreshed);
  EXPECT_FALSE(one.written);
  EXPECT_EQ(one.fields["access_token"], "at2");  // the test goes on with the new token
  ASSERT_EQ(rmdir((VaultPath() + ".tmp").c_str()), 0);

  auto run = refresher_.RefreshExpiring(stop_, dir_.path(), server_.URL(), "tok");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->refreshed, 1);
  EXPECT_EQ(Stored("p")["refresh_token"], "rt2");
  EXPECT_EQ(server_.RequestsTo("POST", "/token").size(), 1u);
}

}  // namespace
}  // namespace quenlor::integrations
