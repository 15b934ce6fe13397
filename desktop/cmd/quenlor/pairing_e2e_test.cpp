// Pairing in the running application, driven by the page's own script: the
// real agent's register against the service stand-in, then the real agent
// started by the supervisor.
#include <gtest/gtest.h>
#include <glib.h>

#include <functional>
#include <string>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/keyring_desktop_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/config/config.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/account_service.h"
#include "testsupport/standin.h"

namespace quenlor::desktop::app {
namespace {

using testsupport::StandIn;

constexpr const char* kDeviceToken = "device-token-SECRET";

// The first call listens for pairing's events and starts it; every call
// after that answers once the outcome is in and the agent runs.
constexpr const char* kPair = R"JS(
  const Q = window.__QUENLOR__;
  if (!Q || document.readyState !== "complete") return null;
  if (!window.__pair) {
    const p = window.__pair = {events: []};
    await Q.listen("pairing://done", (e) => p.events.push({done: e.payload}));
    await Q.listen("pairing://error", (e) => p.events.push({error: e.payload}));
    p.started = await Q.invoke("start_pairing", {});
  }
  const p = window.__pair;
  const status = await Q.invoke("agent_status", {});
  if (p.events.length === 0 || (!p.events[0].error && status.status !== "running")) return null;
  return {started: p.started, events: p.events, status, stopped: await Q.invoke("stop_pairing", {})};)JS";

// From the welcome screen: the page signs in by the code the service sent,
// pairs with that sign-in, and the agent then runs, paired; the sign-in's
// session is logged out once the computer is paired.
void ThePagePairsAndTheAgentRuns() {
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  testsupport::ScopedEnv agent("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);
  testsupport::AccountService svc;
  svc.server().Route("POST", "/v1/devices/register", [](const StandIn::Request& r) {
    if (!r.Header("Authorization").starts_with("Bearer access-")) {
      return StandIn::Reply::JSON(401, R"({"error":"not signed in"})");
    }
    return StandIn::Reply::JSON(200, std::string(R"({"device":{"id":"dev-1"},"device_token":")") + kDeviceToken +
                                         "\"}");
  });
  ASSERT_TRUE(base::MkdirAll(home.config_dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml", "api_url = \"" + svc.URL() + "\"\n", 0600));

  const std::string ask = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    await Q.invoke("start_email_login", {email: "pat@example.com"});
    return true;)JS";
  nlohmann::json signed_in, answer, approvals;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, ask, [&](const nlohmann::json&) {
      const std::string code = svc.Code("pat@example.com").value_or("");
      const std::string verify = R"JS(
        const Q = window.__QUENLOR__;
        if (!window.__verified) window.__verified = await Q.invoke("verify_email_login", {email: "pat@example.com", code: CODE});
        return window.__verified;)JS";
      std::string script = verify;
      script.replace(script.find("CODE"), 4, nlohmann::json(code).dump());
      Await(sh, script, [&](const nlohmann::json& r) {
        signed_in = r;
        Await(sh, kPair, [&](const nlohmann::json& r2) {
          answer = r2;
          // Paired with that sign-in: the hosting ticket minter is linked.
          const std::string linked = R"JS(
            const a = await window.__QUENLOR__.invoke("hosting_approvals_get", {});
            return a.linked ? a : null;)JS";
          Await(sh, linked, [&](const nlohmann::json& r3) {
            approvals = r3;
            sh.Exit(0);
          });
        });
      });
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  EXPECT_EQ(signed_in["email"], "pat@example.com") << signed_in.dump();
  EXPECT_EQ(answer["started"], nullptr) << answer.dump();
  EXPECT_EQ(answer["events"], nlohmann::json::parse(R"([{"done": null}])")) << answer.dump();
  EXPECT_EQ(answer["status"], nlohmann::json::parse(R"({"status": "running", "login_code": null, "paired": true})"))
      << answer.dump();
  EXPECT_EQ(answer["stopped"], nullptr) << answer.dump();
  EXPECT_EQ(config::ConfigDeviceToken(), kDeviceToken);
  EXPECT_EQ(config::ConfigDeviceId(), "dev-1");
  EXPECT_EQ(svc.server().RequestsTo("POST", "/v1/devices/register").size(), 1u);
  EXPECT_EQ(approvals, nlohmann::json::parse(R"({"linked": true, "autoApprove": false, "error": null})"))
      << approvals.dump();
  EXPECT_EQ(svc.Minters().size(), 1u);
  // Paired: the sign-in's session is given back to the service.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !svc.LoggedOut().empty(); })) << "the session was never logged out";
}

TEST(DesktopPairing, ThePagePairsThisComputerAndTheAgentRuns) { InOwnProcess(ThePagePairsAndTheAgentRuns); }

}  // namespace
}  // namespace quenlor::desktop::app
