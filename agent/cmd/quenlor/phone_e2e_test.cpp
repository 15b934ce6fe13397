// The phone as a real browser: headless Chromium loads a small page from the
// service stand-in, signs in on its websocket as the user's phone, offers a
// signed WebRTC session to the real agent program and uses it: "ctl" (a ping,
// a terminal created and attached), "events", and the "term-" channel the
// agent opens back with the terminal's output. Then the browser vanishes
// and the agent has to notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/browser_phone_test.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::TempDir;

TEST(PhoneBrowser, SignsInOpensChannelsAndUsesATerminal) {
  TempDir dir;
  auto agentID = identity::LoadOrCreate(dir.Join("identity.key"));
  ASSERT_TRUE(agentID) << agentID.error().message();

  StandIn server;
  SignalService service(server);
  service.AddDevice({"tok-agent", "dev-agent", v1::DEVICE_KIND_AGENT, agentID->Public()});

  std::string config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-agent\"\n"
                                                "device_token = \"tok-agent\"\napi_url = \"" +
                                                    server.URL() + "\"\n");
  AgentProcess agent({"--config", config, "run"});
  ASSERT_TRUE(service.WaitConnected("dev-agent", 30s)) << agent.err();

  auto report = RunBrowserPhone(server, service, {{"marker", "phone-ready"}});
  ASSERT_TRUE(report) << agent.err();
  EXPECT_TRUE((*report)["ok"].get<bool>()) << report->dump() << "\n" << agent.err();
  std::vector<std::string> steps = (*report)["steps"];
  for (const char* want : {"hello_ack", "offer sent", "answer", "ctl open", "events open", "pong", "terminal created",
                           "term channel", "term output"}) {
    EXPECT_NE(std::find(steps.begin(), steps.end(), want), steps.end()) << want << " missing: " << report->dump();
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
