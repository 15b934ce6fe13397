// The assistants' hosting tool through the running agent: "hosting"
// requests on its local control pipe, answered by the runner the daemon
// built at start, against the loopback stand-in of the hosting service.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/hooks.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hostingops/hostingops.h"
#include "pkg/base/file.h"
#include "testsupport/hosting_service.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HostingService;
using testsupport::TempDir;

class HostingToolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.Join("cfg"));
    fs::create_directories(tmp_.Join("run"));
    ::chmod(tmp_.Join("cfg").c_str(), 0700);
    ::chmod(tmp_.Join("run").c_str(), 0700);
    const std::string cfg = tmp_.Write("cfg/config.toml", AgentConfig("dev-hosting-tool", svc_.URL(), root_.path()));
    ::chmod(cfg.c_str(), 0600);
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"},
                                            std::vector<std::string>{"XDG_RUNTIME_DIR=" + tmp_.Join("run")});
    ASSERT_TRUE(agent_->Saw("msg=\"notify pipe listening\"")) << agent_->err();
  }

  /// One "hosting" request as the assistants' tool sends it; the whole answer.
  json Hosting(const std::string& op, const std::string& cwd, const json& args, const std::string& ticket = "") {
    json req = {{"type", "hosting"}, {"op", op}, {"cwd", cwd}};
    if (!args.is_null()) req["args"] = args;
    if (!ticket.empty()) req["ticket"] = ticket;
    json a = ParsedJSON(PipeCall(tmp_.Join("cfg/agent.sock"), req.dump()));
    EXPECT_TRUE(a.is_object()) << agent_->err();
    return a;
  }

  HostingService svc_;
  TempDir tmp_, root_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(HostingToolE2E, DetectsAndDeploysAStaticSiteWithTheTicketAndRecordsIt) {
  root_.Write("site/index.html", "<h1>hi</h1>\n");
  const std::string site = root_.Join("site");

  json plan = Hosting("detect", site, json::object());
  ASSERT_EQ(plan.value("ok", false), true) << plan.dump();
  EXPECT_EQ(plan["result"]["Kind"], "static");
  EXPECT_EQ(plan["result"]["Deployable"], true);

  json got = Hosting("deploy", site, {{"slug", " Shop "}, {"env", "production"}}, "ticket-secret-77");
  ASSERT_EQ(got.value("ok", false), true) << got.dump() << agent_->err();
  const json& res = got["result"];
  EXPECT_EQ(res["ok"], true) << res.dump();
  EXPECT_EQ(res["slug"], "shop");
  EXPECT_EQ(res["url"], "https://shop.quenlor.test");
  EXPECT_EQ(res["recorded"], "quenlor.json hosting.site = shop");

  auto deploys = svc_.server().RequestsTo("POST", "/v1/hosting/sites/shop/deployments");
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].Header("X-Quenlor-Deploy-Ticket"), "ticket-secret-77");
  EXPECT_EQ(deploys[0].Header("Authorization"), "Bearer tok");
  ASSERT_EQ(svc_.Packages().size(), 1u);
  EXPECT_EQ(hosting::RecordedSite(site, site), "shop");

  // Logged with whether a ticket came, never the ticket itself.
  ASSERT_TRUE(agent_->Saw("msg=\"hosting op\"")) << agent_->err();
  const std::string err = agent_->err();
  EXPECT_NE(err.find("op=deploy"), std::string::npos) << err;
  EXPECT_NE(err.find("ticket=true"), std::string::npos) << err;
  EXPECT_EQ(err.find("ticket-secret-77"), std::string::npos);

  // The project now has its website: another slug is refused while it exists.
  json other = Hosting("deploy", site, {{"slug", "other"}}, "ticket-secret-77");
  EXPECT_EQ(other.value("ok", true), false) << other.dump();
  EXPECT_NE(other.value("error", "").find("this project publishes to \"shop\""), std::string::npos) << other.dump();
}

TEST_F(HostingToolE2E, GivesAHomeScreenAddressAndRefusesWhatItCannotDo) {
  fs::create_directories(root_.Join("app"));
  const std::string app = root_.Join("app");

  json slug = Hosting("home_app_slug", app, json());
  ASSERT_EQ(slug.value("ok", false), true) << slug.dump();
  EXPECT_TRUE(hosting::IsHomeAppSlug(slug["result"].value("slug", ""))) << slug.dump();
  EXPECT_EQ(slug["result"]["new"], true);

  root_.Write("app/quenlor.json", R"({"hosting":{"site":"app-k3y9w0q2zz"}})");
  json kept = Hosting("home_app_slug", app, json::object());
  ASSERT_EQ(kept.value("ok", false), true) << kept.dump();
  EXPECT_EQ(kept["result"], (json{{"slug", "app-k3y9w0q2zz"}, {"new", false}}));

  json unknown = Hosting("publish_everything", app, json::object());
  EXPECT_EQ(unknown.value("ok", true), false);
  EXPECT_EQ(unknown.value("error", "").rfind("unknown op \"publish_everything\" (one of: plan, sites, detect, ", 0), 0u)
      << unknown.dump();

  json bad = Hosting("deploy", app, {{"slug", 7}});
  EXPECT_EQ(bad.value("ok", true), false);
  EXPECT_EQ(bad.value("error", ""), "bad args: slug must be a string") << bad.dump();

  json outside = Hosting("deploy", app, {{"slug", "x"}, {"path", "../.."}});
  EXPECT_EQ(outside.value("ok", true), false);
  EXPECT_EQ(outside.value("error", ""), "path \"../..\" is outside the project") << outside.dump();
  EXPECT_TRUE(svc_.Packages().empty());
}

// The agent can't run without a device token, so a runner without one is
// served on a control pipe of its own, with the handler the daemon makes.
TEST(HostingToolPipe, WithoutADeviceTokenEveryOperationAsksToSignIn) {
  TempDir dir;
  core::Config cfg;
  cfg.SetPath(dir.Join("quenlor/config.toml"));
  auto records = std::make_shared<testsupport::LogRecords>();
  base::Logger log(records);
  auto runner = std::make_shared<hostingops::Runner>();
  runner->APIURL = "http://127.0.0.1:9";
  notify::Handlers handlers;
  handlers.sender = PushSender(nullptr, nullptr);
  handlers.hosting = hostingHandler(runner, log);
  base::Stop stop;
  std::thread pipe = startControlPipe(cfg, stop, std::move(handlers), log);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return records->Has(base::Level::Info, "notify pipe listening"); }));

  for (const char* op : {"detect", "deploy"}) {
    SCOPED_TRACE(op);
    json req = {{"type", "hosting"}, {"op", op}, {"cwd", dir.path()}, {"args", {{"slug", "Site"}}}};
    json a = ParsedJSON(PipeCall(cfg.SocketPath(), req.dump()));
    EXPECT_EQ(a.value("ok", true), false) << a.dump();
    EXPECT_EQ(a.value("error", ""),
              "this PC isn't signed in to Quenlor (no device token) — sign in on the desktop app");
  }
  auto logged = records->Attrs("hosting op");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["op"], "detect");
  EXPECT_EQ(logged[0]["slug"], "Site");
  EXPECT_EQ(logged[0]["ticket"], "false");

  stop.Raise();
  pipe.join();
}

}  // namespace
}  // namespace quenlor::cmd
