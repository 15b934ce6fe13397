// The exec channel service: what an exec channel's processes get in their
// environment, the one MCP proxy they share, and a bad start answered.
#include "agent/internal/chats/exec_channels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <thread>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/forward/forward.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/mcpproxy/mcpproxy.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/forward.pb.h"
#include "testsupport/log_records.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::chats {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using testsupport::LogRecords;
using testsupport::WaitUntil;

TEST(ExecChannels, AnExecChannelWaitsForItsStartAndAnswersABadOne) {
  auto rec = std::make_shared<LogRecords>();
  ExecDeps deps;
  deps.Log = base::Logger(rec);
  deps.Sessions = std::make_shared<exec::Sessions>();
  auto service = std::make_shared<ExecChannels>(deps);
  auto ch = std::make_shared<FakeChannel>("exec-7f3a");
  service->Serve(ch, std::make_shared<FakeOpener>(), base::Logger(rec));
  EXPECT_FALSE(ch->Closed());
  EXPECT_TRUE(rec->Has(base::Level::Info, "exec channel opened"));
  ch->Deliver("\xff\xff");
  EXPECT_TRUE(WaitUntil([&] { return ch->Closed(); }));
  v1::ExecFrame f;
  ASSERT_EQ(ch->SentCount(), 1u);
  ASSERT_TRUE(f.ParseFromString(ch->Sent().at(0)));
  EXPECT_EQ(f.error().message(), "invalid ExecStart");
}

TEST(ExecExtraEnv, TheGuidesFollowTheAgentsOwnEntries) {
  testsupport::TempDir dir;
  ExecDeps deps;
  deps.Guides = std::make_shared<const framework::Guides>(framework::Guides::Options{.Dir = dir.Join("guides")});
  auto env = ExecExtraEnv(deps);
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

  ExecDeps none;
  auto bare = ExecExtraEnv(none);
  std::vector<std::string> want = toolchain;
  want.push_back("QUENLOR_ALERT=" + *exe);
  EXPECT_EQ(bare, want);

  testsupport::TempDir dir;
  const std::string d = dir.path();
  ExecDeps deps;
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
  ExecDeps deps;
  deps.NotifySocket = dir.Join("agent.sock");
  deps.Log = base::Logger(rec);
  deps.Sessions = std::make_shared<exec::Sessions>();
  auto service = std::make_shared<ExecChannels>(deps);

  std::vector<std::vector<std::string>> envs(8);
  {
    std::vector<std::thread> askers;
    for (auto& env : envs) askers.emplace_back([&] { env = service->ExecExtraEnv(); });
    for (auto& t : askers) t.join();
  }
  // An exec channel prepares its environment the same way.
  auto exec = std::make_shared<FakeChannel>("exec-1");
  service->Serve(exec, std::make_shared<FakeOpener>(), base::Logger(rec));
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

  // The proxy's own port is never reachable through a forward that
  // reserves the service's ports, though every port is allowed.
  const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  auto fwd = std::make_shared<FakeChannel>("fwd-1");
  forward::Config fwdCfg;
  fwdCfg.Enabled = true;
  fwdCfg.ReservedPorts = service->ReservedPorts();
  forward::Serve(fwd, std::move(fwdCfg), {});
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
  ExecDeps deps;
  deps.NotifySocket = dir.Join("agent.sock");
  deps.Log = base::Logger(rec);
  auto env = std::make_shared<ExecChannels>(deps)->ExecExtraEnv();
  EXPECT_FALSE(EnvValue(env, "QUENLOR_MCP_MANIFEST_PATH"));
  EXPECT_TRUE(rec->Has(base::Level::Warn, "mcp public manifest write failed"));
  EXPECT_TRUE(EnvValue(env, "QUENLOR_MCP_PROXY_URL")) << "the proxy runs without a manifest";
  EXPECT_TRUE(EnvValue(env, "QUENLOR_MCP_TRUST_PATH"));

  auto rec2 = std::make_shared<LogRecords>();
  ExecDeps bare;
  bare.Log = base::Logger(rec2);
  auto plain = std::make_shared<ExecChannels>(bare)->ExecExtraEnv();
  for (const std::string name : {"QUENLOR_MCP_MANIFEST_PATH", "QUENLOR_MCP_PROXY_URL", "QUENLOR_MCP_PROXY_TOKEN"}) {
    EXPECT_FALSE(EnvValue(plain, name)) << name;
  }
  EXPECT_FALSE(rec2->Has(base::Level::Info, "mcp injecting proxy started"));
}

}  // namespace
}  // namespace quenlor::chats
