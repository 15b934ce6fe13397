#include "agent/internal/integrations/mcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/seal.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

using Fields = std::map<std::string, std::string>;

std::string Vault(const std::map<std::string, Fields>& providers) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, fields] : providers) {
    doc["providers"][name] = {{"fields", fields}, {"label", "L " + name}, {"updated_at_unix", 1700000000}};
  }
  return doc.dump();
}

TEST(ResolveMCP, FindsOnlyUsableBearerServers) {
  struct Case {
    std::string name;
    Fields fields;
    bool found;
    std::string url;
    std::map<std::string, std::string> headers;
  };
  const std::string bearer = R"({"transport":"http","url":"https://mcp.example/mcp/","auth":{"type":"bearer"}})";
  const Case cases[] = {
      {"default header and field", {{"__mcp", bearer}, {"access_token", "tok"}}, true, "https://mcp.example/mcp/",
       {{"Authorization", "Bearer tok"}}},
      {"sse transport", {{"__mcp", R"({"transport":"sse","url":"http://h/s","auth":{"type":"bearer"}})"},
                         {"access_token", "t"}}, true, "http://h/s", {{"Authorization", "Bearer t"}}},
      {"token twice in the template",
       {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"bearer","field":"token",
                   "valueTemplate":"{token}:{token}"}})"}, {"token", "k"}},
       true, "http://h/", {{"Authorization", "k:k"}}},
      {"other header, default template",
       {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"bearer","header":"X-Api-Key"},
                   "staticHeaders":{"Authorization":"keep","X-V":"1"}})"}, {"access_token", "a"}},
       true, "http://h/", {{"Authorization", "keep"}, {"X-Api-Key", "Bearer a"}, {"X-V", "1"}}},
      {"static Authorization replaced",
       {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"bearer"},
                   "staticHeaders":{"Authorization":"old"}})"}, {"access_token", "a"}},
       true, "http://h/", {{"Authorization", "Bearer a"}}},
      {"no token field", {{"__mcp", bearer}}, false, "", {}},
      {"empty token", {{"__mcp", bearer}, {"access_token", ""}}, false, "", {}},
      {"oauth spec", {{"__mcp", R"({"transport":"http","url":"http://h/","auth":{"type":"mcp_oauth"}})"},
                      {"access_token", "a"}}, false, "", {}},
      {"stdio transport", {{"__mcp", R"({"transport":"stdio","url":"http://h/","auth":{"type":"bearer"}})"},
                           {"access_token", "a"}}, false, "", {}},
      {"no url", {{"__mcp", R"({"transport":"http","auth":{"type":"bearer"}})"}, {"access_token", "a"}}, false, "", {}},
      {"member of the wrong type", {{"__mcp", R"({"transport":"http","url":5,"auth":{"type":"bearer"}})"},
                                    {"access_token", "a"}}, false, "", {}},
      {"spec not JSON", {{"__mcp", "{nope"}, {"access_token", "a"}}, false, "", {}},
      {"plain API key", {{"api_key", "a"}}, false, "", {}},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto vault = dir.Write("v.json", Vault({{"p", c.fields}}));
    auto up = ResolveMCP(vault, "p");
    ASSERT_EQ(up.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(up->URL, c.url);
    EXPECT_EQ(up->Headers, c.headers);
    EXPECT_FALSE(ResolveMCP(vault, "other").has_value());
  }
  EXPECT_FALSE(ResolveMCP(dir.Join("missing.json"), "p").has_value());
  EXPECT_FALSE(ResolveMCP(dir.Write("bad.json", "not json"), "p").has_value());
}

TEST(ResolveMCP, AReplacedVaultIsReadAgain) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("v.json");
  const std::string spec = R"({"transport":"http","url":"http://h/","auth":{"type":"bearer"}})";
  // Same length each time and back to back: size and times may not change.
  for (char c = 'a'; c <= 'l'; c++) {
    const std::string tok = std::string("tok-") + c;
    SCOPED_TRACE(tok);
    ASSERT_TRUE(base::WriteFileAtomic(path, Vault({{"p", {{"__mcp", spec}, {"access_token", tok}}}})));
    auto up = ResolveMCP(path, "p");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->Headers["Authorization"], "Bearer " + tok);
    // The unchanged file is not read again.
    auto once = LoadVaultCached(path), twice = LoadVaultCached(path);
    ASSERT_TRUE(once && twice);
    EXPECT_EQ(once->get(), twice->get());
  }
  ASSERT_TRUE(base::WriteFileAtomic(path, "not a vault"));
  EXPECT_FALSE(ResolveMCP(path, "p"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(ResolveMCP(path, "p"));
  auto gone = LoadVaultCached(path);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::kNotFound));
}

TEST(WritePublicManifest, ListsProvidersWithoutValues) {
  testsupport::TempDir dir;
  const std::string spec = R"({"transport":"http","url":"https://mcp.example/","auth":{"type":"bearer"}})";
  const auto vault = dir.Write("integrations-credentials.json",
                               Vault({{"linear", {{"__mcp", spec}, {"access_token", "SECRET-A"}, {"refresh_token", "SECRET-R"},
                                                  {"__mcp_oauth", R"({"client_secret":"SECRET-C"})"}}},
                                      {"openai", {{"api_key", "SECRET-K"}}},
                                      {"broken", {{"__mcp", "{not json SECRET-J"}, {"token", "SECRET-T"}}}}));
  const auto out = dir.Join("mcp-public-manifest.json");
  ASSERT_TRUE(WritePublicManifest(vault, out));

  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n  \"providers\": {"), std::string::npos) << "two-space indentation: " << *text;
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["providers"]["linear"]["spec"], nlohmann::json::parse(spec));
  EXPECT_EQ(doc["providers"]["linear"]["fieldNames"], nlohmann::json({"access_token", "refresh_token"}));
  EXPECT_EQ(doc["providers"]["linear"]["label"], "L linear");
  EXPECT_EQ(doc["providers"]["linear"]["updatedAtUnix"], 1700000000);
  EXPECT_EQ(doc["providers"]["openai"], nlohmann::json({{"label", "L openai"}, {"fieldNames", {"api_key"}},
                                                        {"updatedAtUnix", 1700000000}}));
  EXPECT_FALSE(doc["providers"]["broken"].contains("spec"));

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(out + ".tmp"));
}

TEST(WritePublicManifest, EmptyOrMissingVaultGivesNoProviders) {
  testsupport::TempDir dir;
  for (const auto& vault : {dir.Join("missing.json"), dir.Write("empty.json", "{}"), dir.Write("bad.json", "][")}) {
    SCOPED_TRACE(vault);
    const auto out = dir.Join("m.json");
    ASSERT_TRUE(WritePublicManifest(vault, out));
    auto text = base::ReadFile(out);
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json({{"providers", nlohmann::json::object()}}));
  }
}

TEST(WritePublicManifest, ConcurrentWritersAllSucceed) {
  testsupport::TempDir dir;
  const auto vault = dir.Write("v.json", Vault({{"p", {{"api_key", "k"}}}}));
  const auto out = dir.Join("m.json");
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&] {
      for (int j = 0; j < 20; j++) failed += WritePublicManifest(vault, out) ? 0 : 1;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(base::FileExists(out + ".tmp"));
}

TEST(WritePublicManifest, FailureIsReturned) {
  testsupport::TempDir dir;
  // A folder where the manifest should be: the rename over it fails, for root too.
  const auto out = dir.Join("m.json");
  ASSERT_TRUE(base::MkdirAll(out));
  EXPECT_FALSE(WritePublicManifest(dir.Join("missing.json"), out));
  EXPECT_FALSE(base::FileExists(out + ".tmp"));
}

std::string Spec(const std::string& url, const std::string& auth = R"({"type":"bearer"})",
                 const std::string& transport = "http") {
  return R"({"transport":")" + transport + R"(","url":")" + url + R"(","auth":)" + auth + "}";
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sealtest::ForgetKeys();
    server_.Route("POST", "/html", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply(200, "<html>not MCP</html>", {{"Content-Type", "text/html"}});
    });
    server_.Route("GET", "/html", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply(200, "<html>moved here</html>");
    });
    server_.Route("POST", "/moved", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply(302, "", {{"Location", "/html"}});
    });
    server_.Route("POST", "/away", [this](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply(307, "", {{"Location", other_.URL() + "/html"}});
    });
    server_.Route("POST", "/405", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(405); });
    server_.Route("POST", "/401", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(401); });
    server_.Route("POST", "/403", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(403); });
    other_.Route("*", "/html", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(200); });
  }
  void Store(const std::string& provider, const Fields& fields) {
    v1::SetIntegrationCredential req;
    req.mutable_credential()->set_provider(provider);
    for (const auto& [k, v] : fields) (*req.mutable_credential()->mutable_fields())[k] = v;
    ASSERT_TRUE(m_.SetCredential(req));
  }

  testsupport::ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  testsupport::StandIn server_, other_;
  testsupport::TempDir dir_;
  Manager m_{dir_.Join("integrations-credentials.json")};
};

TEST_F(ConnectionTest, Outcomes) {
  testsupport::ClosedPort closed;
  const std::string base = server_.URL();
  struct Case {
    std::string name;
    Fields fields;  ///< empty: nothing stored
    bool ok;
    std::string message;  ///< the whole message, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"not stored", {}, false, "not connected"},
      {"plain API key", {{"api_key", "k"}}, true, "stored on device (no MCP server for this provider)"},
      {"spec not JSON", {{"__mcp", "{nope"}, {"token", "t"}}, false, "stored, but its MCP spec is unreadable"},
      {"stdio spec", {{"__mcp", Spec(base + "/html", R"({"type":"bearer"})", "stdio")}, {"access_token", "t"}}, false,
       "MCP spec is missing a valid endpoint"},
      {"no url", {{"__mcp", Spec("")}, {"access_token", "t"}}, false, "MCP spec is missing a valid endpoint"},
      {"OAuth left to the assistant", {{"__mcp", Spec(closed.URL(), R"({"type":"mcp_oauth"})")}}, true,
       "configured — the coding agent completes OAuth when it connects"},
      {"no auth type", {{"__mcp", Spec(base + "/html", "{}")}, {"access_token", "t"}}, false,
       "unsupported MCP auth type"},
      {"bearer without a token", {{"__mcp", Spec(base + "/html")}}, false, "no token stored — reconnect the provider"},
      {"HTML page", {{"__mcp", Spec(base + "/html")}, {"access_token", "t"}}, true,
       "connected — the MCP server is reachable and authorized"},
      {"redirect on the same server", {{"__mcp", Spec(base + "/moved")}, {"access_token", "t"}}, true,
       "connected — the MCP server is reachable and authorized"},
      {"405", {{"__mcp", Spec(base + "/405")}, {"access_token", "t"}}, false,
       "MCP server returned HTTP 405 Method Not Allowed"},
      {"401", {{"__mcp", Spec(base + "/401")}, {"access_token", "t"}}, false,
       "MCP server rejected the token (401/403) — reconnect the provider"},
      {"403", {{"__mcp", Spec(base + "/403")}, {"access_token", "t"}}, false,
       "MCP server rejected the token (401/403) — reconnect the provider"},
      {"nothing listening", {{"__mcp", Spec(closed.URL() + "/mcp")}, {"access_token", "t"}}, false,
       "could not reach the MCP server: ..."},
      {"address that doesn't parse", {{"__mcp", Spec("http://[broken/mcp")}, {"access_token", "t"}}, false,
       "could not build the MCP request"},
      {"plain http off this computer", {{"__mcp", Spec("http://mcp.example.invalid/mcp")}, {"access_token", "t"}},
       false, "MCP server address must use https (plain http only on this computer) — the token was not sent"},
      {"redirect to another server", {{"__mcp", Spec(base + "/away")}, {"access_token", "t"}}, false,
       "MCP server redirected to another address — the token was not sent there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string provider = "p-" + std::to_string(&c - cases);
    if (!c.fields.empty()) Store(provider, c.fields);
    auto r = m_.Test(provider);
    EXPECT_EQ(r.ok(), c.ok) << r.message();
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.message().starts_with(c.message.substr(0, c.message.size() - 3))) << r.message();
    } else {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  EXPECT_EQ(m_.Test("").message(), "provider is required");
  EXPECT_TRUE(other_.Requests().empty()) << "the token went to another server";
}

TEST_F(ConnectionTest, SendsTheInitializeRequestWithTheCredential) {
  Store("p", {{"__mcp", Spec(server_.URL() + "/html",
                             R"({"type":"bearer","field":"token","header":"x-api-KEY","valueTemplate":"K {token}"})")},
              {"token", "tok-1"}});
  ASSERT_TRUE(m_.Test("p").ok());
  auto reqs = server_.RequestsTo("POST", "/html");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.body,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"quenlor","version":"1.0.0"}}})");
  EXPECT_EQ(req.body.size(), 156u);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Accept"), "application/json, text/event-stream");
  bool canonical = false;
  for (const auto& [k, v] : req.headers) canonical = canonical || (k == "X-Api-Key" && v == "K tok-1");
  EXPECT_TRUE(canonical) << "the credential header in canonical form";
  EXPECT_EQ(req.Header("Authorization"), "");
}

TEST_F(ConnectionTest, ExpiredTokenIsNotRefreshedWithoutTheServiceAddress) {
  testsupport::StandIn service;
  service.Route("*", "/*", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(500); });
  Store("p", {{"__mcp", Spec(server_.URL() + "/401")}, {"access_token", "old"}, {"refresh_token", "r"},
              {"expires_at", "1000"}});
  m_.SetRefreshCreds("", "device-token");
  auto r = m_.Test("p");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "MCP server rejected the token (401/403) — reconnect the provider");
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(ConnectionTest, ExpiringTokenIsRefreshedThroughTheServiceFirst) {
  server_.Route("POST", "/fresh-only", [](const testsupport::StandIn::Request& r) {
    return testsupport::StandIn::Reply(r.Header("Authorization") == "Bearer new-token" ? 200 : 401);
  });
  struct Case {
    const char* name;
    int serviceStatus;
    bool ok;
    const char* storedAfter;
  };
  const Case cases[] = {
      {"refreshed", 200, true, "new-token"},
      {"refresh fails: the stored token is tried", 500, false, "old-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::StandIn service;
    service.Route("POST", "/v1/agent/integrations/p/oauth/refresh", [&](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply::JSON(
          c.serviceStatus, R"({"fields":{"access_token":"new-token","expires_at":"99999999999"}})");
    });
    const auto soon = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch()).count() + 60);
    Store("p", {{"__mcp", Spec(server_.URL() + "/fresh-only")}, {"access_token", "old-token"},
                {"refresh_token", "r-1"}, {"expires_at", soon}});
    m_.SetRefreshCreds(service.URL(), "device-token");
    auto r = m_.Test("p");
    EXPECT_EQ(r.ok(), c.ok) << r.message();
    auto calls = service.RequestsTo("POST", "/v1/agent/integrations/p/oauth/refresh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer device-token");
    auto v = LoadVault(m_.VaultPath());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("p").fields.at("access_token"), c.storedAfter);
  }
}

}  // namespace
}  // namespace quenlor::integrations
