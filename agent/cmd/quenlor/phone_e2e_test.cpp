// The phone as a real browser: headless Chromium loads a small page from the
// service stand-in, signs in on its websocket as the user's phone, offers a
// signed WebRTC session to the real agent program and uses it: "ctl" (a ping,
// a terminal created and attached), "events", and the "term-" channel the
// agent opens back with the terminal's output. Then the browser vanishes
// and the agent has to notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/identity/identity.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::TempDir;

// The PKCS #8 form of an Ed25519 private key (RFC 8410): a fixed prefix and the seed.
std::string pkcs8Hex(const identity::Identity& id) {
  return "302e020100300506032b657004220420" + base::HexEncode(id.Seed());
}

std::string findChromium() {
  for (std::string_view dir : base::Split(base::Getenv("PATH"), ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

TEST(PhoneBrowser, SignsInOpensChannelsAndUsesATerminal) {
  const std::string chromium = findChromium();
  ASSERT_FALSE(chromium.empty()) << "chromium is not on PATH (scripts/install-deps installs it)";

  TempDir dir;
  auto agentID = identity::LoadOrCreate(dir.Join("identity.key"));
  ASSERT_TRUE(agentID) << agentID.error().message();
  auto phoneID = identity::Generate();
  ASSERT_TRUE(phoneID);

  StandIn server;
  SignalService service(server);
  service.AddDevice({"tok-agent", "dev-agent", v1::DEVICE_KIND_AGENT, agentID->Public()});
  service.AddDevice({"tok-phone", "dev-phone", v1::DEVICE_KIND_PHONE, phoneID->Public()});

  auto page = base::ReadFile(std::string(QUENLOR_TESTDATA) + "/phone.html");
  ASSERT_TRUE(page) << page.error().message();
  server.Route("GET", "/phone.html", [&](const StandIn::Request&) {
    return StandIn::Reply(200, *page, {{"Content-Type", "text/html; charset=utf-8"}});
  });
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> result;
  server.Route("POST", "/result", [&](const StandIn::Request& r) {
    std::lock_guard lock(mu);
    if (!result) result = r.body;
    cv.notify_all();
    return StandIn::Reply(204);
  });

  std::string config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-agent\"\n"
                                                "device_token = \"tok-agent\"\napi_url = \"" +
                                                    server.URL() + "\"\n");
  AgentProcess agent({"--config", config, "run"});
  ASSERT_TRUE(service.WaitConnected("dev-agent", 30s)) << agent.err();

  nlohmann::json cfg = {{"ws", server.WebsocketURL() + "/v1/ws"},
                        {"token", "tok-phone"},
                        {"agent", "dev-agent"},
                        {"key", pkcs8Hex(*phoneID)},
                        {"marker", "phone-ready"}};
  TempDir profile;
  base::Command cmd;
  cmd.program = chromium;
  cmd.args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path(),
              // Host candidates as addresses, not mDNS names that the agent cannot resolve.
              "--disable-features=WebRtcHideLocalIpsWithMdns"};
  if (::geteuid() == 0) cmd.args.push_back("--no-sandbox");  // Chromium refuses to start as root otherwise
  // Its own temporary files (the folder of its single-instance socket, left
  // behind when it is killed) go with the profile.
  cmd.env = AgentEnv({"TMPDIR=" + profile.path()});
  cmd.args.push_back(server.URL() + "/phone.html#" + base::PercentEncode(cfg.dump()));
  auto browser = base::Process::Start(cmd);
  ASSERT_TRUE(browser) << browser.error().message();

  std::unique_lock lock(mu);
  bool got = cv.wait_for(lock, 60s, [&] { return result.has_value(); });
  lock.unlock();
  // Killed outright, as a phone that loses its network says nothing either.
  browser->Signal(SIGKILL);
  browser->Terminate(2s);
  ASSERT_TRUE(got) << "the page reported nothing\n" << agent.err();
  auto report = nlohmann::json::parse(*result);
  EXPECT_TRUE(report["ok"].get<bool>()) << report.dump() << "\n" << agent.err();
  std::vector<std::string> steps = report["steps"];
  for (const char* want : {"hello_ack", "offer sent", "answer", "ctl open", "events open", "pong", "terminal created",
                           "term channel", "term output"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), want), steps.end()) << want << " missing: " << report.dump();
  }
  EXPECT_TRUE(agent.Saw("answer sent", 1s));

  // The browser was killed without a word to the agent: its session must
  // still leave the table once the agent's connectivity checks go
  // unanswered (the ICE library's own timing, about 50 seconds).
  EXPECT_TRUE(agent.Saw("msg=\"ice connection state\" component=peer session_id=", 1s));
  EXPECT_TRUE(agent.Saw("state=failed", 100s)) << agent.err();
}

}  // namespace
}  // namespace quenlor::cmd
