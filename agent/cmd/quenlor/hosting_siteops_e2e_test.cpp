// The hosting tool's website operations through the running agent: a saved
// secret of the vault pushed to a website only with the deploy ticket that
// the user's Quenlor app issued, and the arguments of the pipe's JSON
// reaching the service as the operations send them.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/hostingops/internal.h"
#include "agent/internal/integrations/vault.h"
#include "testsupport/hosting_service.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(HostingOpsSiteE2E, AVaultSecretReachesTheWebsiteOnlyWithATicket) {
  testsupport::HostingService svc;
  svc.AddSite("shop");
  testsupport::TempDir tmp, root;
  for (const char* sub : {"cfg", "run"}) {
    fs::create_directories(tmp.Join(sub));
    ::chmod(tmp.Join(sub).c_str(), 0700);
  }
  const std::string secret = "sk-live-0123456789abcdef";
  ASSERT_TRUE(integrations::UpdateVault(tmp.Join("cfg/") + std::string(integrations::kVaultFile), true,
                                        [&](integrations::Providers& p) {
                                          p["secret:stripe_key"].fields = {{"value", secret}};
                                          return true;
                                        }));
  const std::string cfg = tmp.Write("cfg/config.toml", AgentConfig("dev-hosting-siteops", svc.URL(), root.path()));
  ::chmod(cfg.c_str(), 0600);
  AgentProcess agent({"--config", cfg, "run"}, {"XDG_RUNTIME_DIR=" + tmp.Join("run")});
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();

  auto hosting = [&](const std::string& op, const json& args, const std::string& ticket) {
    json req = {{"type", "hosting"}, {"op", op}, {"cwd", root.path()}, {"args", args}};
    if (!ticket.empty()) req["ticket"] = ticket;
    json a = ParsedJSON(PipeCall(tmp.Join("cfg/agent.sock"), req.dump()));
    EXPECT_TRUE(a.is_object()) << agent.err();
    return a;
  };
  const json set = {{"slug", "Shop"}, {"name", "STRIPE_KEY"}, {"from_secret", "stripe_key"}};

  json refused = hosting("env_set", set, "");
  EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), hostingops::kTicketRefusal);
  EXPECT_TRUE(svc.server().RequestsTo("PUT", "/v1/hosting/sites/*").empty());

  json done = hosting("env_set", set, "ticket-for-shop");
  ASSERT_EQ(done.value("ok", false), true) << done.dump() << agent.err();
  auto puts = svc.server().RequestsTo("PUT", "/v1/hosting/sites/*");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/v1/hosting/sites/shop/env/STRIPE_KEY");
  EXPECT_EQ(puts[0].Header("X-Quenlor-Deploy-Ticket"), "ticket-for-shop");
  EXPECT_EQ(ParsedJSON(puts[0].body), (json{{"value", secret}, {"secret", true}}));

  // The pipe's numbers and texts arrive as the operations send them.
  json logs = hosting("logs", {{"slug", "shop"}, {"since", 0.4}, {"q", "a b"}}, "ticket-for-shop");
  ASSERT_EQ(logs.value("ok", false), true) << logs.dump();
  // Only the logs request: the signalling connection may open again meanwhile.
  auto logReqs = svc.server().RequestsTo("*", "/v1/hosting/sites/shop/logs");
  ASSERT_FALSE(logReqs.empty());
  EXPECT_EQ(logReqs.back().target, "/v1/hosting/sites/shop/logs?q=a+b&since=1");
  json gone = hosting("domains", {{"slug", "gone"}}, "ticket-for-shop");
  EXPECT_EQ(gone.value("error", ""),
            "website gone doesn't exist yet — deploy it first (op \"deploy\" creates it), or pick one from op \"sites\"");

  EXPECT_EQ(done.dump().find(secret), std::string::npos);
  EXPECT_EQ(agent.err().find(secret), std::string::npos) << "the secret reached the log";
}

}  // namespace
}  // namespace quenlor::cmd
