// The running agent program continues a chat when one of its background
// jobs ends: a "wake" on the local control pipe starts the assistant bridge
// (a stand-in here) as a logged background turn, a second wake for the same
// chat while that turn runs is held back until it ends, and the phone reads
// the settings and the log of those turns over the control channel.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/chats/fake_bridge_test.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(TurnsE2E, AWakeOnThePipeStartsOneLoggedTurnPerChatAndThePhoneReadsTheLog) {
  testsupport::ClosedPort api;
  TempDir dir, projects, work;
  for (const char* sub : {"run", "rec", "bg"}) {
    std::filesystem::create_directories(work.Join(sub));
    ::chmod(work.Join(sub).c_str(), 0700);
  }
  const std::string bridge = work.Write("bridge.mjs", std::string(chats::testing::kFakeBridge));
  const std::string cfg = dir.Write(
      "config.toml", "log_level = \"debug\"\ndevice_id = \"dev-turns\"\ndevice_token = \"tok\"\napi_url = \"" +
                         api.URL() + "\"\n[files]\nroot = \"" + projects.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"},
                     {"QUENLOR_CLAUDE_BRIDGE=" + bridge, "FAKE_BRIDGE_RECORD=" + work.Join("rec"),
                      "FAKE_BRIDGE_RELEASE=" + work.Join("release"), "XDG_RUNTIME_DIR=" + work.Join("run"),
                      "QUENLOR_BG_DIR=" + work.Join("bg")});
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  const std::string pipe = dir.Join("agent.sock");

  // Two wakes for one chat at the same moment: one turn starts, the other
  // waits for it.
  const std::string wake1 = R"({"type":"wake","resume":"chat-e2e","job":"j1","exit":"0","depth":1})";
  const std::string wake2 = R"({"type":"wake","resume":"chat-e2e","job":"j2","exit":"1","depth":1})";
  auto a1 = std::async(std::launch::async, [&] { return PipeCall(pipe, wake1); });
  auto a2 = std::async(std::launch::async, [&] { return PipeCall(pipe, wake2); });
  nlohmann::json r1 = ParsedJSON(a1.get()), r2 = ParsedJSON(a2.get());
  ASSERT_TRUE(r1.is_object() && r2.is_object()) << agent.err();
  EXPECT_EQ(r1["ok"], true);
  EXPECT_EQ(r2["ok"], true);
  const bool firstStarted = r1.contains("session");
  ASSERT_NE(firstStarted, r2.contains("session")) << r1 << r2 << agent.err();
  const nlohmann::json& started = firstStarted ? r1 : r2;
  const nlohmann::json& held = firstStarted ? r2 : r1;
  EXPECT_EQ(held["detail"], "a turn is already active — wake deferred until it finishes");
  const std::string session = started["session"];

  const std::string rec = work.Join("rec/" + session + ".json");
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(rec); }, 30s)) << agent.err();
  nlohmann::json got = ParsedJSON(*base::ReadFile(rec));
  nlohmann::json line = ParsedJSON(got["line"].get<std::string>());
  EXPECT_EQ(line["t"], "start");
  EXPECT_EQ(line["resume"], "chat-e2e");
  EXPECT_EQ(got["env"]["QUENLOR_AUTONOMOUS_DEPTH"], "2");
  EXPECT_EQ(got["env"]["QUENLOR_NOTIFY_SOCKET"], pipe);
  ASSERT_TRUE(agent.Saw("msg=\"autonomous turn started\"")) << agent.err();

  nlohmann::json log = ParsedJSON(*base::ReadFile(dir.Join("autonomous-pending.json")));
  ASSERT_EQ(log["turns"].size(), 1u) << log;
  EXPECT_EQ(log["turns"][0]["sessionId"], session);
  EXPECT_EQ(log["turns"][0]["resume"], "chat-e2e");

  // The phone's view over the control channel.
  FrameClient c(dir.path(), "turns test");
  ASSERT_TRUE(c.ready()) << agent.err();
  v1::CtlRequest req;
  req.mutable_autonomous_pending();
  auto pending = c.Call(req);
  ASSERT_TRUE(pending) << agent.err();
  ASSERT_EQ(pending->body_case(), v1::CtlResponse::kAutonomousPendingResult) << pending->ShortDebugString();
  ASSERT_EQ(pending->autonomous_pending_result().turns_size(), 1);
  EXPECT_EQ(pending->autonomous_pending_result().turns(0).session_id(), session);
  EXPECT_EQ(pending->autonomous_pending_result().turns(0).seq(), 1u);
  EXPECT_EQ(pending->autonomous_pending_result().epoch(), log["epoch"]);

  v1::CtlRequest get;
  get.mutable_autonomous_get();
  auto cfgNow = c.Call(get);
  ASSERT_TRUE(cfgNow);
  EXPECT_TRUE(cfgNow->autonomous_config_result().enabled());
  EXPECT_FALSE(cfgNow->autonomous_config_result().auto_approve());

  v1::CtlRequest set;
  set.mutable_autonomous_set()->set_auto_approve(true);
  set.mutable_autonomous_set()->set_enabled(false);
  auto changed = c.Call(set);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->body_case(), v1::CtlResponse::kAutonomousConfigResult) << changed->ShortDebugString();
  EXPECT_TRUE(changed->autonomous_config_result().enabled());
  EXPECT_TRUE(changed->autonomous_config_result().auto_approve());
  EXPECT_EQ(*base::ReadFile(dir.Join("autonomous.json")), R"({"autoApprove":true})");

  // A settings file of another shape is refused and kept as it is.
  dir.Write("autonomous.json", "[\"off\"]");
  auto refused = c.Call(set);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->body_case(), v1::CtlResponse::kError) << refused->ShortDebugString();
  EXPECT_EQ(refused->error().code(), 4);
  EXPECT_EQ(refused->error().message(), "write autonomous config: autonomous.json is not a settings object");
  EXPECT_EQ(*base::ReadFile(dir.Join("autonomous.json")), "[\"off\"]");
  dir.Write("autonomous.json", "{}");

  // The turn ends: the held wake starts the next turn of the chat.
  std::ofstream(work.Join("release")).put('\n');
  ASSERT_TRUE(agent.Saw("msg=\"deferred wake fired\"", 30s)) << agent.err();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto j = ParsedJSON(base::ReadFile(dir.Join("autonomous-pending.json")).value_or(""));
        return j.is_object() && j["turns"].size() == 2;
      },
      30s))
      << agent.err();
  nlohmann::json after = ParsedJSON(*base::ReadFile(dir.Join("autonomous-pending.json")));
  const std::string second = after["turns"][1]["sessionId"];
  EXPECT_NE(second, session);
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(work.Join("rec/" + second + ".json")); }, 30s));
  nlohmann::json secondLine =
      ParsedJSON(ParsedJSON(*base::ReadFile(work.Join("rec/" + second + ".json")))["line"].get<std::string>());
  const std::string heldJob = held == r1 ? "j1" : "j2";
  EXPECT_NE(secondLine["message"].get<std::string>().find("Background job " + heldJob + " finished"),
            std::string::npos)
      << secondLine;

  // A wake that names no runtime we have is refused, and nothing starts.
  nlohmann::json other = ParsedJSON(PipeCall(pipe, R"({"type":"wake","provider":"codex","resume":"x"})"));
  EXPECT_EQ(other["ok"], true);
  EXPECT_FALSE(other.contains("session"));
  EXPECT_EQ(other["detail"], "autonomous turns support the Claude and Pi runtimes only");
}

}  // namespace
}  // namespace quenlor::cmd
