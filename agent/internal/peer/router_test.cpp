#include "agent/internal/peer/router.h"

#include "agent/internal/framework/framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "agent/internal/exec/toolchain.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/mcpproxy/mcpproxy.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/forward.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/log_records.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer {
namespace {

using testing::FakeChannel;
using testing::FakeOpener;
using testsupport::LogRecords;
using testsupport::WaitUntil;

std::string PingRequest(uint64_t id) {
  v1::CtlRequest r;
  r.set_req_id(id);
  r.mutable_ping();
  return r.SerializeAsString();
}

bool AnsweredOk(const FakeChannel& ch, uint64_t id) {
  for (const auto& m : ch.Sent()) {
    v1::CtlResponse r;
    if (r.ParseFromString(m) && r.req_id() == id && r.has_ok()) return true;
  }
  return false;
}

/// A router with the services registered as the daemon registers them,
/// and two prefixes of a service that closes every channel it gets (as the
/// computer sync does while it is absent).
std::shared_ptr<Router> RoutedRouter(const Deps& deps, std::shared_ptr<Events> events) {
  auto router = NewRouter(deps, std::move(events));
  router->Handle("ctl", router->CtlHandler({}));
  for (std::string_view closing : {"sync-", "bundle-"})
    router->HandlePrefix(std::string(closing),
                         [](DataChannelPtr ch, std::shared_ptr<ChannelOpener>, base::Logger) { (void)ch->Close(); });
  router->HandlePrefix("fwd-", router->ForwardHandler());
  router->HandlePrefix("exec-", router->ExecHandler());
  return router;
}

/// What a channel's label led to.
enum class Outcome { Ctl, Events, Fwd, Exec, Closed, ClosedUnknown };

TEST(ChannelRouter, RoutesByLabel) {
  struct Case {
    std::string label;
    Outcome want;
  };
  const Case cases[] = {
      {"ctl", Outcome::Ctl},
      {"ctlx", Outcome::ClosedUnknown},
      {"Ctl", Outcome::ClosedUnknown},
      {"events", Outcome::Events},
      {"Events", Outcome::ClosedUnknown},
      {"exec-", Outcome::Exec},
      {"exec-7f3a", Outcome::Exec},
      {"exec", Outcome::ClosedUnknown},
      {"fwd-", Outcome::Fwd},
      {"fwd-8080", Outcome::Fwd},
      {"fwd", Outcome::ClosedUnknown},
      {"sync-", Outcome::Closed},
      {"sync-abc", Outcome::Closed},
      {"bundle-abc", Outcome::Closed},
      {"sync", Outcome::ClosedUnknown},
      {"term-1", Outcome::ClosedUnknown},
      {"", Outcome::ClosedUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("label \"" + c.label + "\"");
    auto rec = std::make_shared<LogRecords>();
    Deps deps;
    deps.Log = base::Logger(rec);
    auto events = std::make_shared<Events>();
    auto router = RoutedRouter(deps, events);
    auto ch = std::make_shared<FakeChannel>(c.label);
    router->serveChannel(ch, std::make_shared<FakeOpener>(), base::Logger(rec));

    const bool unknown = rec->Has(base::Level::Warn, "unknown data channel label; closing");
    switch (c.want) {
      case Outcome::Ctl:
        EXPECT_FALSE(ch->Closed());
        ch->Deliver(PingRequest(7));
        EXPECT_TRUE(WaitUntil([&] { return AnsweredOk(*ch, 7); }));
        break;
      case Outcome::Events:
        EXPECT_FALSE(ch->Closed());
        events->Publish("sync", {{"sessionId", "s1"}});
        EXPECT_TRUE(WaitUntil([&] { return ch->SentCount() == 1; }));
        EXPECT_EQ(ch->Sent().at(0), R"({"kind":"sync","data":{"sessionId":"s1"}})");
        break;
      case Outcome::Closed:
        EXPECT_TRUE(ch->Closed());
        EXPECT_FALSE(unknown);
        break;
      case Outcome::Exec: {
        // The exec service waits for the start, and answers a bad one.
        EXPECT_FALSE(ch->Closed());
        EXPECT_TRUE(rec->Has(base::Level::Info, "exec channel opened"));
        ch->Deliver("\xff\xff");
        EXPECT_TRUE(WaitUntil([&] { return ch->Closed(); }));
        v1::ExecFrame f;
        ASSERT_EQ(ch->SentCount(), 1u);
        ASSERT_TRUE(f.ParseFromString(ch->Sent().at(0)));
        EXPECT_EQ(f.error().message(), "invalid ExecStart");
        EXPECT_FALSE(unknown);
        break;
      }
      case Outcome::Fwd: {
        // The forwarder waits for the open, and answers a bad one.
        EXPECT_FALSE(ch->Closed());
        ch->Deliver("");
        EXPECT_TRUE(WaitUntil([&] { return ch->Closed(); }));
        v1::ForwardRefused r;
        ASSERT_EQ(ch->SentCount(), 1u);
        ASSERT_TRUE(r.ParseFromString(ch->Sent().at(0)));
        EXPECT_EQ(r.message(), "invalid ForwardOpen");
        EXPECT_FALSE(unknown);
        break;
      }
      case Outcome::ClosedUnknown:
        EXPECT_TRUE(ch->Closed());
        ASSERT_TRUE(unknown);
        EXPECT_EQ(rec->Attrs("unknown data channel label; closing").at(0).at("label"), c.label);
        break;
    }
    (void)ch->Close();
  }
}

TEST(ChannelRouter, ExactLabelsComeFirstThenTheLongestPrefix) {
  auto rec = std::make_shared<LogRecords>();
  Deps deps;
  deps.Log = base::Logger(rec);
  auto events = std::make_shared<Events>();
  auto router = NewRouter(deps, events);
  std::mutex mu;
  std::vector<std::string> got;  // "<handler> <label>"
  auto handler = [&](std::string name) {
    return [&, name](DataChannelPtr ch, std::shared_ptr<ChannelOpener>, base::Logger) {
      std::lock_guard lk(mu);
      got.push_back(name + " " + ch->Label());
    };
  };
  router->HandlePrefix("a-", handler("short"));
  router->HandlePrefix("a-b-", handler("long"));
  router->HandlePrefix("a-b", handler("middle"));
  router->Handle("a-b-c", handler("exact"));
  router->HandlePrefix("ev", handler("ev"));
  router->Handle("x", handler("old"));
  router->Handle("x", handler("new"));  // a second registration replaces the first

  struct Case {
    std::string label;
    std::string want;  // empty: not handed to any handler
  };
  const Case cases[] = {
      {"a-", "short a-"},          {"a-z", "short a-z"},      {"a-b", "middle a-b"},
      {"a-bz", "middle a-bz"},     {"a-b-", "long a-b-"},     {"a-b-d", "long a-b-d"},
      {"a-b-c", "exact a-b-c"},    {"a-b-cd", "long a-b-cd"}, {"evx", "ev evx"},
      {"x", "new x"},              {"a", ""},                 {"events", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("label \"" + c.label + "\"");
    {
      std::lock_guard lk(mu);
      got.clear();
    }
    auto ch = std::make_shared<FakeChannel>(c.label);
    router->serveChannel(ch, std::make_shared<FakeOpener>(), base::Logger(rec));
    std::lock_guard lk(mu);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, std::vector<std::string>{c.want});
      EXPECT_FALSE(ch->Closed());
    }
  }
  // "events" is the router's own: it joined the fan-out; "a" was unknown.
  EXPECT_EQ(rec->Count(base::Level::Warn, "unknown data channel label; closing"), 1);
}

TEST(ChannelRouter, ForwardsNeedTheSettingsAndTheFeatureSwitch) {
  // Nothing listens on the port, so a forward that is let through is
  // refused for the failed connection, one that is not for being disabled.
  testsupport::ClosedPort closed;
  struct Case {
    bool settings, feature;
    int reason;
  };
  const Case cases[] = {{true, true, 1}, {true, false, 3}, {false, true, 3}, {false, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "settings " << c.settings << ", feature " << c.feature);
    Deps deps;
    deps.Forward.Enabled = c.settings;
    deps.Forward.AllowedPorts = {closed.Port()};
    deps.Features.Forward = c.feature;
    auto router = RoutedRouter(deps, nullptr);
    auto ch = std::make_shared<FakeChannel>("fwd-1");
    router->serveChannel(ch, std::make_shared<FakeOpener>(), {});
    v1::ForwardOpen open;
    open.set_port(closed.Port());
    ch->Deliver(open.SerializeAsString());
    ASSERT_TRUE(WaitUntil([&] { return ch->Closed(); }));
    v1::ForwardRefused r;
    ASSERT_EQ(ch->SentCount(), 1u);
    ASSERT_TRUE(r.ParseFromString(ch->Sent().at(0)));
    EXPECT_EQ(r.reason(), c.reason) << r.message();
  }
}

TEST(ChannelRouter, LongLabelIsCutInTheLog) {
  auto rec = std::make_shared<LogRecords>();
  auto router = RoutedRouter(Deps{}, nullptr);
  const std::string label(60000, 'x');
  auto ch = std::make_shared<FakeChannel>(label);
  router->serveChannel(ch, nullptr, base::Logger(rec));
  EXPECT_TRUE(ch->Closed());
  auto attrs = rec->Attrs("unknown data channel label; closing");
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].at("label"), std::string(64, 'x') + "…");
}

class CountingAutomations : public AutomationsService {
 public:
  base::Result<std::string> Call(std::string_view op, std::string_view) override {
    return std::string(R"({"op":")") + std::string(op) + "\"}";
  }
};

std::string AutomationsAnswer(FakeChannel& ch, uint64_t id) {
  v1::CtlRequest req;
  req.set_req_id(id);
  req.mutable_automations_call()->set_op("list");
  ch.Deliver(req.SerializeAsString());
  std::string got;
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& m : ch.Sent()) {
      v1::CtlResponse r;
      if (r.ParseFromString(m) && r.req_id() == id && r.has_automations_result()) {
        got = r.automations_result().error().empty() ? r.automations_result().json() : r.automations_result().error();
        return true;
      }
    }
    return false;
  }));
  return got;
}

TEST(ChannelRouter, AutomationsReachControlChannelsMadeAfterTheyAreSet) {
  auto router = RoutedRouter(Deps{}, nullptr);
  auto before = std::make_shared<FakeChannel>("ctl");
  router->serveChannel(before, std::make_shared<FakeOpener>(), {});
  router->SetAutomations(std::make_shared<CountingAutomations>());
  auto after = std::make_shared<FakeChannel>("ctl");
  router->serveChannel(after, std::make_shared<FakeOpener>(), {});

  EXPECT_EQ(AutomationsAnswer(*before, 1),
            "automations are not available on this computer \u2014 update the desktop app");
  EXPECT_EQ(AutomationsAnswer(*after, 2), R"({"op":"list"})");
  (void)before->Close();
  (void)after->Close();
}

TEST(ChannelRouter, ServesTheLocalSocket) {
  testsupport::TempDir dir;
  auto rec = std::make_shared<LogRecords>();
  Deps deps;
  deps.Log = base::Logger(rec);
  auto events = std::make_shared<Events>();
  auto router = RoutedRouter(deps, events);
  base::Stop stop;
  std::thread server([&] {
    LocalHandlers h;
    h.events = events;
    h.route = router->Func();
    EXPECT_TRUE(ServeLocal(stop, dir.path(), deps, base::Logger(rec), h));
  });
  struct Join {
    base::Stop& stop;
    std::thread& t;
    ~Join() {
      stop.Raise();
      t.join();
    }
  } join{stop, server};

  std::unique_ptr<localclient::Client> client;
  ASSERT_TRUE(WaitUntil([&] {
    auto c = localclient::Dial(dir.path(), "router test");
    if (!c) return false;
    client = std::move(*c);
    return true;
  }));

  // "ctl" was opened by Dial and is served by the router's control service.
  v1::CtlRequest ping;
  ping.mutable_ping();
  auto pong = client->Call(ping, std::chrono::seconds(10));
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_TRUE(pong->has_ok());

  for (const char* label : {"ctlx", "exec"}) {
    SCOPED_TRACE(label);
    auto ch = client->Open(label);
    ASSERT_TRUE(ch) << ch.error().message();
    EXPECT_TRUE(WaitUntil([&] { return (*ch)->Msgs.ended(); }));  // the agent closed it
  }
  // "exec-" runs a program for the local client.
  auto exec = client->Open("exec-1");
  ASSERT_TRUE(exec);
  v1::ExecStart start;
  for (const char* a : {"/bin/sh", "-c", "echo from the router"}) start.add_argv(a);
  ASSERT_TRUE((*exec)->Send(start.SerializeAsString()));
  std::string out;
  std::optional<int> code;
  while (!code) {
    auto m = (*exec)->Msgs.RecvFor(std::chrono::seconds(10));
    ASSERT_TRUE(m);
    v1::ExecFrame f;
    ASSERT_TRUE(f.ParseFromString(*m));
    if (f.has_output()) out += f.output().data();
    if (f.has_exit()) code = f.exit().code();
  }
  EXPECT_EQ(out, "from the router\n");
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(WaitUntil([&] { return (*exec)->Msgs.ended(); }));
  EXPECT_EQ(rec->Count(base::Level::Warn, "unknown data channel label; closing"), 2);

  // The local socket's own "events" reach the same fan-out.
  auto ev = client->Open("events");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(WaitUntil([&] {
    events->Publish("gitChanged", {{"path", "app"}});
    return (*ev)->Msgs.RecvFor(std::chrono::milliseconds(50)).has_value();
  }));
  client->Close();
}

TEST(ExecExtraEnv, TheGuidesFollowTheAgentsOwnEntries) {
  testsupport::TempDir dir;
  framework::SetGuidesDir(dir.Join("guides"));
  auto env = ExecExtraEnv(Deps{});
  framework::SetGuidesDir("");
  auto alert = std::find_if(env.begin(), env.end(), [](const std::string& kv) { return kv.starts_with("QUENLOR_ALERT="); });
  ASSERT_NE(alert, env.end());
  ASSERT_GE(env.end() - alert, 3);
  EXPECT_EQ(alert[1], "QUENLOR_GUIDE=" + dir.Join("guides/QUENLOR.md"));
  EXPECT_EQ(alert[2], "QUENLOR_APP_GUIDE=" + dir.Join("guides/QUENLOR-APP-GUIDE.md"));
  EXPECT_TRUE(base::FileExists(dir.Join("guides/QUENLOR.md")));
}

TEST(ExecExtraEnv, OrderAndNotifySocketEntries) {
  // A private toolchain (this test process has a configuration folder of
  // its own), so that its entries lead.
  const std::string node = base::JoinPath(base::Getenv("XDG_CONFIG_HOME"), "quenlor/toolchain/node/bin");
  ASSERT_TRUE(base::MkdirAll(node, 0700));
  const std::vector<std::string> toolchain = exec::ToolchainEnv();
  ASSERT_FALSE(toolchain.empty());
  EXPECT_TRUE(base::HasPrefix(toolchain.front(), "PATH=" + node + ":")) << toolchain.front();
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);

  Deps none;
  auto bare = ExecExtraEnv(none);
  std::vector<std::string> want = toolchain;
  want.push_back("QUENLOR_ALERT=" + *exe);
  EXPECT_EQ(bare, want);

  testsupport::TempDir dir;
  const std::string d = dir.path();
  Deps deps;
  deps.NotifySocket = d + "/agent.sock";
  auto full = ExecExtraEnv(deps);
  want.insert(want.end(), {
                              "QUENLOR_NOTIFY_SOCKET=" + d + "/agent.sock",
                              "QUENLOR_MCP_MANIFEST_PATH=" + d + "/mcp-public-manifest.json",
                              "QUENLOR_MCP_TRUST_PATH=" + d + "/mcp-trusted.json",
                              "QUENLOR_GLOBAL_MCP_PATH=" + d + "/mcp.json",
                              "QUENLOR_USER_STORE=" + d + "/user-store",
                              "QUENLOR_HOME_STYLE_PATH=" + d + "/home-style.json",
                              "QUENLOR_AUTOSYNC_STATUS_PATH=" + d + "/autosync-status.json",
                          });
  EXPECT_EQ(full, want);
  EXPECT_TRUE(base::FileExists(d + "/mcp-public-manifest.json"));

  // With the proxy running, its address and secret follow the manifest.
  auto withProxy = ExecExtraEnv(deps, {}, [&](const std::string& vault) {
    EXPECT_EQ(vault, d + "/integrations-credentials.json");
    return MCPProxyAccess{"http://127.0.0.1:9", "s3cret"};
  });
  want.insert(want.begin() + static_cast<long>(toolchain.size()) + 3,
              {"QUENLOR_MCP_PROXY_URL=http://127.0.0.1:9", "QUENLOR_MCP_PROXY_TOKEN=s3cret"});
  EXPECT_EQ(withProxy, want);

  // The tool scripts that were found go between the toolchain and
  // QUENLOR_ALERT, and QUENLOR_DRIVE_AND_RECORD right after it; the three
  // scripts the agent starts itself are not handed on.
  ToolScripts scripts;
  scripts.ClaudeBridge = "/r/claude-bridge/bridge.mjs";
  scripts.Verify = "/r/verify.mjs";
  scripts.Bg = "/r/bg.mjs";
  scripts.DriveAndRecord = "/r/dr.mjs";
  auto with = ExecExtraEnv(none, scripts);
  want = toolchain;
  want.insert(want.end(), {"QUENLOR_VERIFY=/r/verify.mjs", "QUENLOR_BG=/r/bg.mjs", "QUENLOR_ALERT=" + *exe,
                           "QUENLOR_DRIVE_AND_RECORD=/r/dr.mjs"});
  EXPECT_EQ(with, want);
}

/// The value of the variable in env, nullopt when it is not there.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (base::HasPrefix(e, name + "=")) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST(ExecExtraEnv, StartsOneProxyThatTheChildrenCanUse) {
  testsupport::TempDir dir;
  testsupport::StandIn upstream;
  upstream.Route("*", "/*", [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(200, "up"); });
  nlohmann::json vault;
  vault["providers"]["linear"]["fields"] = {
      {"__mcp", R"({"transport":"http","url":")" + upstream.URL() + R"(/mcp","auth":{"type":"bearer"}})"},
      {"access_token", "tok-1"}};
  dir.Write("integrations-credentials.json", vault.dump());

  auto rec = std::make_shared<LogRecords>();
  Deps deps;
  deps.NotifySocket = dir.Join("agent.sock");
  deps.Log = base::Logger(rec);
  deps.Forward.Enabled = true;  // every port allowed
  deps.Features.Forward = true;
  auto router = RoutedRouter(deps, nullptr);

  std::vector<std::vector<std::string>> envs(8);
  {
    std::vector<std::thread> askers;
    for (auto& env : envs) askers.emplace_back([&] { env = router->ExecExtraEnv(); });
    for (auto& t : askers) t.join();
  }
  // An exec channel prepares its environment the same way.
  auto exec = std::make_shared<FakeChannel>("exec-1");
  router->serveChannel(exec, std::make_shared<FakeOpener>(), base::Logger(rec));
  (void)exec->Close();

  ASSERT_EQ(rec->Count(base::Level::Info, "mcp injecting proxy started"), 1);
  const std::string base = rec->Attrs("mcp injecting proxy started").at(0).at("base");
  for (const auto& env : envs) {
    EXPECT_EQ(EnvValue(env, "QUENLOR_MCP_PROXY_URL"), base);
    EXPECT_EQ(EnvValue(env, "QUENLOR_MCP_PROXY_TOKEN"), EnvValue(envs[0], "QUENLOR_MCP_PROXY_TOKEN"));
    EXPECT_EQ(EnvValue(env, "QUENLOR_MCP_MANIFEST_PATH"), dir.Join("mcp-public-manifest.json"));
  }
  const std::string token = EnvValue(envs[0], "QUENLOR_MCP_PROXY_TOKEN").value_or("");
  ASSERT_EQ(token.size(), 64u);
  for (const auto& e : rec->Entries()) {
    for (const auto& [k, v] : e.attrs) EXPECT_EQ(v.find(token), std::string::npos) << "secret logged in " << e.msg;
  }
  auto manifest = base::ReadFile(dir.Join("mcp-public-manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_NE(manifest->find("\"linear\""), std::string::npos);
  EXPECT_EQ(manifest->find("tok-1"), std::string::npos);

  // What a child does with the two variables.
  httpc::Client client;
  auto denied = client.Do({.method = "GET", .url = base + "/mcp/linear/tools"});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  auto res = client.Do({.method = "GET", .url = base + "/mcp/linear/tools",
                        .headers = {{std::string(mcpproxy::kTokenHeader), token}}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(upstream.Requests().size(), 1u);
  EXPECT_EQ(upstream.Requests()[0].target, "/mcp/tools");
  EXPECT_EQ(upstream.Requests()[0].Header("Authorization"), "Bearer tok-1");

  // The proxy's own port is never reachable through a forward.
  const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  auto fwd = std::make_shared<FakeChannel>("fwd-1");
  router->serveChannel(fwd, std::make_shared<FakeOpener>(), {});
  v1::ForwardOpen open;
  open.set_port(port);
  fwd->Deliver(open.SerializeAsString());
  ASSERT_TRUE(WaitUntil([&] { return fwd->Closed(); }));
  v1::ForwardRefused refused;
  ASSERT_EQ(fwd->SentCount(), 1u);
  ASSERT_TRUE(refused.ParseFromString(fwd->Sent().at(0)));
  EXPECT_EQ(refused.reason(), 2) << refused.message();
  EXPECT_EQ(upstream.Requests().size(), 1u);
}

TEST(ExecExtraEnv, FailedManifestOrNoNotifySocket) {
  testsupport::TempDir dir;
  // A folder where the manifest goes makes its write fail.
  ASSERT_TRUE(base::MkdirAll(dir.Join("mcp-public-manifest.json")));
  auto rec = std::make_shared<LogRecords>();
  Deps deps;
  deps.NotifySocket = dir.Join("agent.sock");
  deps.Log = base::Logger(rec);
  auto router = NewRouter(deps, nullptr);
  auto env = router->ExecExtraEnv();
  EXPECT_FALSE(EnvValue(env, "QUENLOR_MCP_MANIFEST_PATH"));
  EXPECT_TRUE(rec->Has(base::Level::Warn, "mcp public manifest write failed"));
  EXPECT_TRUE(EnvValue(env, "QUENLOR_MCP_PROXY_URL")) << "the proxy runs without a manifest";
  EXPECT_TRUE(EnvValue(env, "QUENLOR_MCP_TRUST_PATH"));

  auto rec2 = std::make_shared<LogRecords>();
  Deps bare;
  bare.Log = base::Logger(rec2);
  auto plain = NewRouter(bare, nullptr)->ExecExtraEnv();
  for (const std::string name : {"QUENLOR_MCP_MANIFEST_PATH", "QUENLOR_MCP_PROXY_URL", "QUENLOR_MCP_PROXY_TOKEN"}) {
    EXPECT_FALSE(EnvValue(plain, name)) << name;
  }
  EXPECT_FALSE(rec2->Has(base::Level::Info, "mcp injecting proxy started"));
}

}  // namespace
}  // namespace quenlor::peer
