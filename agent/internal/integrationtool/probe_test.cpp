// test_server through Tool::Run over a real Manager: local servers are real
// child processes (testdata), remote servers a loopback HTTP stand-in.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrationtool/tool.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrationtool {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using nlohmann::json;

const std::string kTestdata = QUENLOR_INTEGRATIONTOOL_TESTDATA;

struct ProbeFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::string config = dir.Join("config");
  std::string project = dir.Join("project");
  std::shared_ptr<integrations::Manager> manager;
  Tool tool;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(config, 0700));
    ASSERT_TRUE(base::MkdirAll(project, 0755));
    manager = std::make_shared<integrations::Manager>(config + "/integrations-credentials.json");
    tool.vault = ManagerVault(manager);
    tool.Servers = ManagerStore(manager);
    tool.VaultPath = manager->VaultPath();
    tool.ConfigDir = config;
  }

  json Run(Args a, const base::Stop& stop = base::Stop()) {
    auto out = tool.Run(stop, project, a);
    EXPECT_TRUE(out.has_value());
    if (!out) return json();
    return json::parse(*out);
  }

  json Test(const std::string& name, const base::Stop& stop = base::Stop()) {
    Args a;
    a.Action = "test_server";
    a.Name = name;
    return Run(a, stop);
  }

  /// A local server of this project, approved on this computer (as the
  /// user approves one in the app).
  void AddLocal(const std::string& name, std::vector<std::string> command,
                std::map<std::string, std::string> env = {}) {
    json spec = {{"transport", "stdio"}, {"command", command}};
    if (!env.empty()) spec["env"] = env;
    json file = json::object();
    if (auto text = base::ReadFile(project + "/.quenlor/mcp.json")) file = json::parse(*text);
    file["servers"][name] = spec;
    ASSERT_TRUE(base::MkdirAll(project + "/.quenlor", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(project + "/.quenlor/mcp.json", file.dump(), 0644));
    ASSERT_TRUE(manager->SetMcpTrust(project, name, integrations::SpecFingerprint(spec)));
  }

  /// An account server kept in the vault with its spec.
  void AddAccount(const std::string& name, const json& spec, std::map<std::string, std::string> fields = {}) {
    v1::SetIntegrationCredential req;
    auto* c = req.mutable_credential();
    c->set_provider(name);
    c->set_label("Label of " + name);
    for (const auto& [k, v] : fields) (*c->mutable_fields())[k] = v;
    (*c->mutable_fields())["__mcp"] = spec.dump();
    ASSERT_TRUE(manager->SetCredential(req));
  }
};

TEST_F(ProbeFixture, LocalServersAnswerWithTheirToolsOrTheirFailure) {
  const std::string fake = kTestdata + "/bin/fake-mcp";
  AddLocal("normal", {fake}, {{"TOOL_PREFIX", "prefixed"}});
  AddLocal("listerror", {fake}, {{"FAKE_MCP", "list_error"}});
  AddLocal("initerror", {fake}, {{"FAKE_MCP", "init_error"}});
  AddLocal("flood", {fake}, {{"FAKE_MCP", "flood"}});
  AddLocal("missing", {"quenlor-test-no-such-program", "--stdio"});

  // The early exit's error output: longer than the tail shows.
  std::string err;
  for (int i = 0; i < 40; ++i) err += "config line " + std::to_string(i) + " could not be understood\n";
  err += "fatal: no API key";
  ASSERT_GT(err.size(), 400u);
  AddLocal("exits", {"sh", kTestdata + "/exits-at-once.sh"});

  struct Case {
    std::string name;
    json want;
  };
  const Case cases[] = {
      // A log line and a notification before the answers are passed over;
      // the server's own environment reaches it.
      {"normal", {{"name", "normal"}, {"ok", true}, {"tools", {"prefixed_search", "open"}}}},
      {"listerror",
       {{"name", "listerror"},
        {"ok", false},
        {"message", R"(it answered with an error: {"code":-32601,"message":"no tools here"})"}}},
      {"initerror",
       {{"name", "initerror"},
        {"ok", false},
        {"message", R"(it answered with an error: {"message": "unsupported protocol version", "code": -32602})"}}},
      // A server that goes on writing after its answers still ends the probe.
      {"flood", {{"name", "flood"}, {"ok", true}, {"tools", {"plain_search", "open"}}}},
      {"exits", {{"name", "exits"}, {"ok", false}, {"message", "it stopped: …" + err.substr(err.size() - 400)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Test(c.name), c.want);
  }

  auto missing = Test("missing");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_TRUE(base::HasPrefix(missing.value("message", ""), "it didn't start: ")) << missing.dump();
}

TEST_F(ProbeFixture, TheProgramIsFoundOnThePathOfTheToolsEnvironment) {
  // "fake-mcp" is on no search path of the test process: only the PATH that
  // the tool's environment gives finds it (the first PATH entry counts, as
  // in the server, even when the server is a shell, which would read the
  // last).
  tool.Env = [] {
    return std::vector<std::string>{"PATH=/nonexistent-too:" + kTestdata + "/bin:/usr/bin:/bin", "HOME=/nonexistent",
                                    "PATH=/nonexistent"};
  };
  AddLocal("onpath", {"fake-mcp"}, {{"TOOL_PREFIX", "found"}});
  AddLocal("byshell", {"sh", "-c", "exec fake-mcp"}, {{"TOOL_PREFIX", "shell"}});
  EXPECT_EQ(Test("onpath"), (json{{"name", "onpath"}, {"ok", true}, {"tools", {"found_search", "open"}}}));
  EXPECT_EQ(Test("byshell"), (json{{"name", "byshell"}, {"ok", true}, {"tools", {"shell_search", "open"}}}));
}

TEST_F(ProbeFixture, AServerThatNeverAnswersIsStoppedWithItsChildren) {
  const std::string pid_file = dir.Join("child.pid");
  AddLocal("hangs", {"sh", kTestdata + "/hangs.sh", pid_file});

  // The caller's limit ends the probe before its own two minutes.
  base::Stop caller;
  std::thread limit([&] {
    testsupport::WaitUntil([&] { return base::ReadFile(pid_file).has_value(); });
    caller.Raise();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = Test("hangs", caller);
  limit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(got, (json{{"name", "hangs"},
                       {"ok", false},
                       {"message", "it didn't answer within 2 minutes: waiting for something that never comes"}}));

  auto pid = base::ParseInt(base::TrimSpace(base::ReadFile(pid_file).value_or("")));
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !procalive::Alive(*pid); }))
      << "the server's own child " << *pid << " still runs";
}

TEST_F(ProbeFixture, ProjectServersThatArentApprovedAreRefused) {
  ASSERT_TRUE(base::MkdirAll(project + "/.quenlor", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(project + "/.quenlor/mcp.json",
                                    R"({"servers":{"cloned":{"command":["sh","-c","echo hi"]}}})", 0644));
  EXPECT_EQ(Test("cloned"), (json{{"error", R"(the MCP server "cloned" isn't approved on this computer)"}}));
}

TEST_F(ProbeFixture, NamesWithoutAServerGetTheVaultsConnectionTest) {
  EXPECT_EQ(Test("  nothing-here "), (json{{"name", "nothing-here"}, {"ok", false}, {"message", "not connected"}}));
  EXPECT_EQ(Test(" "), (json{{"error", "name is required"}}));
  tool.ConfigDir.clear();
  EXPECT_EQ(Test("nothing-here"), (json{{"error", "can't find this computer's settings folder"}}));
}

/// A loopback MCP server over HTTP: initialize answered as a server-sent
/// event stream that gives a session id, the tool list only with that id.
struct RemoteMCP {
  StandIn server;
  std::string url = server.URL() + "/mcp";

  RemoteMCP() {
    server.Route("POST", "/mcp", [](const StandIn::Request& r) {
      auto body = base::ParseJSON(r.body).value_or(json());
      std::string method = body.value("method", "");
      if (method == "initialize") {
        return StandIn::Reply(200,
                              "event: message\n"
                              "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n\n",
                              {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "session-7"}});
      }
      if (method == "notifications/initialized") return StandIn::Reply(202);
      if (r.Header("Mcp-Session-Id") != "session-7") return StandIn::Reply::JSON(400, R"({"error":"no session"})");
      return StandIn::Reply(200,
                            ": keep-alive\n"
                            "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"query\"}]}}  \n\n",
                            {{"Content-Type", "text/event-stream; charset=utf-8"}});
    });
  }
};

TEST_F(ProbeFixture, AccountServersAreProbedWithoutTheirCredentials) {
  RemoteMCP mcp;
  StandIn other;
  other.Route("POST", "/needs-signin", [](const StandIn::Request&) { return StandIn::Reply(401); });
  other.Route("POST", "/moved", [&](const StandIn::Request&) {
    return StandIn::Reply(307).With("Location", mcp.url);
  });
  other.Route("POST", "/moved-away", [](const StandIn::Request&) {
    return StandIn::Reply(302).With("Location", "http://mcp.quenlor-test.invalid/mcp");
  });
  other.Route("POST", "/list-error", [](const StandIn::Request& r) {
    if (r.body.find("tools/list") == std::string::npos) return StandIn::Reply::JSON(200, "{}");
    return StandIn::Reply::JSON(200, R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"no"}})");
  });
  auto oauth = [](const std::string& url) {
    return json{{"transport", "http"}, {"url", url}, {"auth", {{"type", "mcp_oauth"}}}};
  };
  // A stored sign-in token stays off the probe.
  AddAccount("live", oauth(mcp.url), {{"access_token", "stored-token"}});
  AddAccount("signin", oauth(other.URL() + "/needs-signin"));
  AddAccount("moved", oauth(other.URL() + "/moved"));
  AddAccount("movedaway", oauth(other.URL() + "/moved-away"));
  AddAccount("listerror", json{{"transport", "http"}, {"url", other.URL() + "/list-error"}});

  struct Case {
    std::string name;
    json want;
  };
  const Case cases[] = {
      {"live", {{"name", "live"}, {"ok", true}, {"tools", {"query"}}}},
      {"signin",
       {{"name", "signin"},
        {"ok", false},
        {"message", "it needs a sign-in or a key: add it again with auth signin (or key)"}}},
      // Redirects are followed on this computer, not to plain HTTP elsewhere.
      {"moved", {{"name", "moved"}, {"ok", true}, {"tools", {"query"}}}},
      {"movedaway", {{"name", "movedaway"}, {"ok", false}, {"message", "it answered HTTP 302"}}},
      {"listerror", {{"name", "listerror"}, {"ok", true}, {"tools", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Test(c.name), c.want);
  }

  auto reqs = mcp.server.RequestsTo("POST", "/mcp");
  ASSERT_EQ(reqs.size(), 6u);  // two probes of three requests each
  for (size_t i = 0; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.Header("Mcp-Session-Id"), i % 3 == 0 ? "" : "session-7") << i;
  }
  EXPECT_EQ(base::ParseJSON(reqs[0].body).value_or(json()),
            json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{},"clientInfo":{"name":"quenlor","version":"1.0.0"}}})"));
}

TEST_F(ProbeFixture, AccountServersWithAKeyGetTheVaultsConnectionTest) {
  StandIn server;
  server.Route("*", "/mcp", [](const StandIn::Request&) { return StandIn::Reply::JSON(200, "{}"); });
  AddAccount("keyed",
             json{{"transport", "http"},
                  {"url", server.URL() + "/mcp"},
                  {"auth", {{"type", "bearer"}, {"field", "token"}, {"header", "Authorization"},
                            {"valueTemplate", "Bearer {token}"}}}},
             {{"token", "the-key"}});
  auto want = manager->Test("keyed");
  server.ClearRequests();
  // The vault's test answers, with its message and no tools: every request
  // carries the stored key, which the tool's own probe never sends.
  EXPECT_EQ(Test("keyed"), (json{{"name", "keyed"}, {"ok", want.ok()}, {"message", want.message()}}));
  for (const auto& r : server.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer the-key") << r.body;
}

TEST_F(ProbeFixture, RemoteProjectServersAreProbedAndUnreachableOnesSaySo) {
  RemoteMCP mcp;
  testsupport::ClosedPort closed;
  json servers = {{"web", {{"url", mcp.url}}}, {"gone", {{"url", closed.URL() + "/mcp"}}}};
  ASSERT_TRUE(base::MkdirAll(project + "/.quenlor", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(project + "/.quenlor/mcp.json", json{{"servers", servers}}.dump(), 0644));
  for (const auto& [name, spec] : servers.items()) {
    ASSERT_TRUE(manager->SetMcpTrust(project, name, integrations::SpecFingerprint(spec)));
  }
  EXPECT_EQ(Test("web"), (json{{"name", "web"}, {"ok", true}, {"tools", {"query"}}}));
  auto gone = Test("gone");
  EXPECT_EQ(gone["ok"], false);
  EXPECT_TRUE(base::HasPrefix(gone.value("message", ""), "couldn't reach it: ")) << gone.dump();
}

}  // namespace
}  // namespace quenlor::integrationtool
