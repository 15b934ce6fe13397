// The starter projects and the work-time tracker through the real agent
// program: a fresh agent home gets the starter apps as repositories in its
// files root once (each detected as the kind of app it is), and the work
// done in a project's terminal, or with an emulator running, reaches the
// service as the work_time metric.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/usagetime/usagetime.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string git(const std::string& dir, std::vector<std::string> args) {
  base::Command c;
  c.program = "git";
  c.args = {"-C", dir};
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto out = base::RunCapture(c, 30s);
  return out && out->status.ok() ? out->out : "<git failed>";
}

TEST(StartersE2E, AFreshAgentHomeGetsTheStarterAppsOnce) {
  testsupport::TempDir tmp;
  testsupport::ClosedPort api;
  const std::string root = tmp.Join("root"), cfgDir = tmp.Join("cfg");
  fs::create_directories(root);
  fs::create_directories(cfgDir);
  ASSERT_TRUE(base::WriteFileAtomic(cfgDir + "/config.toml", AgentConfig("dev-st", api.URL(), root)));
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<FrameClient> client;
  ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir, {}, "starters test", false, agent, client));
  ASSERT_TRUE(agent->Saw("msg=\"starter projects written\" component=starters count=3", 60s)) << agent->err();

  for (const char* name : {"pemmy-run", "pinball", "photo-booth"}) {
    SCOPED_TRACE(name);
    const std::string dir = root + "/" + name;
    EXPECT_EQ(git(dir, {"log", "--format=%s"}), "Initial commit (Quenlor)\n");
    EXPECT_EQ(git(dir, {"rev-parse", "--show-toplevel"}), dir + "\n");
    const std::string tracked = git(dir, {"ls-files"});
    for (const char* f : {"package.json", "quenlor.json", "QUENLOR.md", ".gitignore"})
      EXPECT_NE(tracked.find(std::string(f) + "\n"), std::string::npos) << f << " in " << tracked;
    EXPECT_FALSE(fs::exists(dir + "/.quenlor-starter-partial"));
    // Every starter is a phone app, as the client asks the project's kind.
    v1::CtlRequest detect;
    detect.mutable_project_detect()->set_path(std::string("/") + name);
    auto kind = client->Call(detect);
    ASSERT_TRUE(kind) << agent->err();
    ASSERT_EQ(kind->body_case(), v1::CtlResponse::kProjectDetectResult) << kind->ShortDebugString();
    EXPECT_EQ(kind->project_detect_result().type(), "expo");
    EXPECT_TRUE(kind->project_detect_result().ios());
    EXPECT_TRUE(kind->project_detect_result().android());
    EXPECT_TRUE(kind->project_detect_result().dependencies().contains("expo"));
  }
  auto state = nlohmann::json::parse(base::ReadFile(cfgDir + "/starters-seeded.json").value_or("{}"));
  EXPECT_EQ(state.size(), 3u) << state.dump();
  EXPECT_EQ(agent->Stop(), 0) << agent->err();

  // A starter the user deleted does not come back at the next start.
  fs::remove_all(root + "/pinball");
  ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir, {}, "starters test", false, agent, client));
  ASSERT_TRUE(agent->Saw("msg=\"starter projects up to date\" component=starters", 60s)) << agent->err();
  EXPECT_FALSE(fs::exists(root + "/pinball"));
  EXPECT_EQ(agent->err().find("starter projects written"), std::string::npos);
  EXPECT_EQ(agent->Stop(), 0) << agent->err();
}

TEST(StartersE2E, WorkInAProjectsTerminalIsReportedAsWorkTime) {
  testsupport::TempDir tmp;
  testsupport::StandIn api(testsupport::StandIn::Options{.tls = false});
  api.Route("POST", "/v1/telemetry",
            [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply::JSON(200, R"({"accepted":1})"); });
  const std::string root = tmp.Join("root"), cfgDir = tmp.Join("cfg");
  tmp.Write("root/shop/package.json", R"({"dependencies":{"expo":"~51.0.0"}})");
  fs::create_directories(cfgDir);
  // The starters are taken as written: only the shop project works here.
  tmp.Write("cfg/starters-seeded.json", R"({"pemmy-run":"","photo-booth":"","pinball":""})");
  ASSERT_TRUE(base::WriteFileAtomic(cfgDir + "/config.toml", AgentConfig("dev-wt", api.URL(), root)));
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<FrameClient> client;
  ASSERT_NO_FATAL_FAILURE(
      StartWithClient(cfgDir, {"QUENLOR_WORKTIME_TICK=50ms"}, "work time test", false, agent, client));

  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->add_args("-c");
  create.mutable_terminal_create()->add_args("exec sleep 600");
  create.mutable_terminal_create()->set_cwd("/shop");
  auto created = client->Call(create);
  ASSERT_TRUE(created) << agent->err();
  ASSERT_EQ(created->body_case(), v1::CtlResponse::kTerminalCreated) << created->ShortDebugString();
  // A report period (30 ticks) with the terminal at work in the project.
  ASSERT_TRUE(agent->Saw("msg=\"work time reported\" component=usagetime projects=1", 30s)) << agent->err();
  EXPECT_EQ(agent->Stop(), 0) << agent->err();

  // The uploader's last send carries the metrics.
  std::string sent;
  for (const auto& r : api.RequestsTo("POST", "/v1/telemetry")) sent += r.body;
  const size_t at = sent.find("\"work_time\"");
  ASSERT_NE(at, std::string::npos) << sent;
  EXPECT_NE(sent.find("\"project\":\"" + usagetime::ProjectID("shop") + "\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"types\":\"phone_app\""), std::string::npos) << sent;
  EXPECT_NE(sent.find("\"host\":\"headless\""), std::string::npos) << sent;
}

TEST(StartersE2E, ARunningEmulatorIsReportedAsRunTime) {
  testsupport::TempDir tmp;
  testsupport::StandIn api(testsupport::StandIn::Options{.tls = false});
  api.Route("POST", "/v1/telemetry",
            [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply::JSON(200, R"({"accepted":1})"); });
  // The emulator's stream port accepts connections, so the emulator runs:
  // the stand-in's own port serves as that.
  const std::string emulator = "[[emulators]]\nname = \"droid\"\nplatform = \"android\"\nstream_port = " +
                               std::to_string(api.Port()) + "\nstream_kind = \"ws-scrcpy\"\nstart = \"\"\nstop = \"\"\n";
  const std::string root = tmp.Join("root"), cfgDir = tmp.Join("cfg");
  fs::create_directories(root);
  fs::create_directories(cfgDir);
  tmp.Write("cfg/starters-seeded.json", R"({"pemmy-run":"","photo-booth":"","pinball":""})");
  ASSERT_TRUE(base::WriteFileAtomic(cfgDir + "/config.toml", AgentConfig("dev-emu-wt", api.URL(), root, emulator)));
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<FrameClient> client;
  ASSERT_NO_FATAL_FAILURE(
      StartWithClient(cfgDir, {"QUENLOR_WORKTIME_TICK=50ms"}, "work time test", false, agent, client));
  ASSERT_TRUE(agent->Saw("msg=\"work time reported\" component=usagetime projects=1", 30s)) << agent->err();
  EXPECT_EQ(agent->Stop(), 0) << agent->err();

  // The time counts as running, under no project.
  std::string sent;
  for (const auto& r : api.RequestsTo("POST", "/v1/telemetry")) sent += r.body;
  const size_t at = sent.find("\"work_time\"");
  ASSERT_NE(at, std::string::npos) << sent;
  const size_t from = sent.rfind('{', at), to = sent.find('}', at);
  const std::string metric = sent.substr(from, to - from);
  EXPECT_NE(metric.find("\"run_s\":"), std::string::npos) << metric;
  EXPECT_EQ(metric.find("\"run_s\":0"), std::string::npos) << metric;
  EXPECT_EQ(metric.find("\"project\""), std::string::npos) << metric;
}

}  // namespace
}  // namespace quenlor::cmd
