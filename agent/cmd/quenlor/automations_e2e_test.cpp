// The user's automations through the running agent program: `run` loads the
// automations file, trusts only what the user approved (the approval key in
// the state folder), fires a schedule and a health check, pushes their
// notifications to the phone through the signalling stand-in and starts an
// assistant run (a stand-in bridge) in the automation's own chat, keeping
// the run in its history.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/chats/fake_bridge_test.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr const char* kDevice = "dev-auto";
constexpr const char* kToken = "tok-auto-5c1e";

automations::Automation scheduled(const std::string& id, const std::string& name, const std::string& project) {
  automations::Automation a;
  a.ID = id;
  a.Name = name;
  a.Enabled = true;
  a.CreatedBy = "user";
  a.Project = project;
  a.Src.Type = "schedule";
  a.Src.Cron = "* * * * *";  // the minute under way is caught up at once
  automations::Action notify;
  notify.Type = "notify";
  notify.Level = "info";
  notify.Title = name + " fired";
  notify.Body = "{{event.summary}} for {{automation.name}}";
  a.Actions.push_back(notify);
  return a;
}

TEST(AutomationsE2E, ApprovedSchedulesAndChecksNotifyThePhoneAndStartARunWhileAnUnsignedOneIsTurnedOff) {
  StandIn api(StandIn::Options{.tls = false});
  SignalService signal(api);
  signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
  TempDir dir, projects, work;
  for (const char* sub : {"run", "rec", "bg", "state/quenlor"}) {
    std::filesystem::create_directories(work.Join(sub));
    ::chmod(work.Join(sub).c_str(), 0700);
  }
  std::filesystem::create_directories(projects.Join("app"));
  const std::string config = dir.Write(
      "config.toml", "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) + "\"\ndevice_token = \"" +
                         kToken + "\"\napi_url = \"" + api.URL() + "\"\n[files]\nroot = \"" + projects.path() +
                         "\"\n");
  ::chmod(config.c_str(), 0600);

  // The user's key, and two automations: one the user approved with it, one
  // written into the file by something else.
  const std::string key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(work.Join("state/quenlor/automations-approval.key"), key));
  automations::File file;
  automations::Automation approved = scheduled("a_approved", "Nightly check", projects.Join("app"));
  automations::Action run;
  run.Type = "run_llm";
  run.Prompt = "Look at the build";
  approved.Actions.push_back(run);
  approved.Approval = automations::signature(key, approved);
  ASSERT_FALSE(approved.Approval.empty());
  file.Automations.push_back(approved);
  file.Automations.push_back(scheduled("a_sneaky", "Sneaky", ""));
  // A web address that doesn't answer: its first check runs at once.
  testsupport::ClosedPort closed;
  automations::Automation site = scheduled("a_site", "Site check", "");
  site.Src = automations::Source{};
  site.Src.Type = "http";
  site.Src.URL = closed.URL() + "/health";
  site.Actions[0].Title.clear();
  site.Actions[0].Body.clear();
  site.Approval = automations::signature(key, site);
  file.Automations.push_back(site);
  dir.Write("automations.json", base::EncodeJSON(automations::ToJSON(file), {.indent = 2}));

  const std::string bridge = work.Write("bridge.mjs", std::string(chats::testing::kFakeBridge));
  AgentProcess agent({"--config", config, "run"},
                     {"QUENLOR_CLAUDE_BRIDGE=" + bridge, "FAKE_BRIDGE_RECORD=" + work.Join("rec"),
                      "FAKE_BRIDGE_RELEASE=" + work.Join("release"), "XDG_RUNTIME_DIR=" + work.Join("run"),
                      "QUENLOR_BG_DIR=" + work.Join("bg"), "XDG_STATE_HOME=" + work.Join("state")});
  ASSERT_TRUE(signal.WaitConnected(kDevice, 30s)) << agent.err();

  // The phone is told through the service.
  auto pushed = signal.WaitFor(
      kDevice, [](const v1::Envelope& e) { return e.has_notify() && e.notify().automation_id() == "a_approved"; },
      30s);
  ASSERT_TRUE(pushed) << agent.err();
  const v1::NotifyRequest& n = pushed->notify();
  EXPECT_EQ(n.title(), "Nightly check fired");
  EXPECT_EQ(n.body(), "Scheduled run (* * * * *) for Nightly check");
  EXPECT_EQ(n.kind(), "alert");
  EXPECT_EQ(n.level(), "info");
  EXPECT_EQ(n.source(), "Nightly check");
  EXPECT_EQ(n.dedupe_key(), "auto:a_approved:" + n.event_id());

  // The assistant run starts in the automation's own chat, with the event
  // framed as data.
  std::string recorded;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& e : std::filesystem::directory_iterator(work.Join("rec")))
          if (e.path().extension() == ".json") recorded = e.path();
        return !recorded.empty();
      },
      30s))
      << agent.err();
  auto rec = base::ParseJSON(*base::ReadFile(recorded));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["env"]["QUENLOR_AUTOMATION_ID"], "a_approved");
  EXPECT_EQ((*rec)["env"]["QUENLOR_CHAT_ID"], "auto-a_approved");
  auto start = base::ParseJSON((*rec)["line"].get<std::string>());
  ASSERT_TRUE(start);
  const std::string message = start->dump();
  EXPECT_NE(message.find("Look at the build"), std::string::npos) << message;
  EXPECT_NE(message.find("Nightly check (a_approved) fired: Scheduled run (* * * * *)"), std::string::npos)
      << message;
  EXPECT_NE(message.find("from a local monitor"), std::string::npos) << message;

  // The run is in the history, and the stored automations say what happened.
  const std::string runs = dir.Join("automations-runs.jsonl");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto text = base::ReadFile(runs);
        return text && text->find(R"("outcome":"ran")") != std::string::npos;
      },
      30s))
      << agent.err();
  auto stored = base::ParseJSON(*base::ReadFile(dir.Join("automations.json")));
  ASSERT_TRUE(stored);
  const auto& list = (*stored)["automations"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["chat"]["chatId"], "auto-a_approved");
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_GT(list[0]["state"]["lastRunAt"].get<int64_t>(), 0);
  EXPECT_EQ(list[1]["enabled"], false);
  EXPECT_EQ(list[1]["needsApproval"], true);
  EXPECT_TRUE(agent.Saw("automation changed outside the Quenlor app; turned off until approved")) << agent.err();

  // The health check went down once and said so.
  auto down = signal.WaitFor(
      kDevice, [](const v1::Envelope& e) { return e.has_notify() && e.notify().automation_id() == "a_site"; }, 30s);
  ASSERT_TRUE(down) << agent.err();
  EXPECT_EQ(down->notify().title().rfind("Site check: Site check is down: request failed: ", 0), 0u)
      << down->notify().title();
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto now = base::ParseJSON(*base::ReadFile(dir.Join("automations.json")));
        return now && (*now)["automations"][2]["state"].value("down", false);
      },
      30s));
  for (const auto& e : signal.Received(kDevice))
    EXPECT_FALSE(e.has_notify() && e.notify().automation_id() == "a_sneaky");

  // The run's assistant finishes its work and goes before the agent does.
  work.Write("release", "");
  auto bridge_runs = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      auto cmdline = base::ReadFile(e.path().string() + "/cmdline");
      if (cmdline && cmdline->find(bridge) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return !bridge_runs(); }, 30s)) << "the run's bridge never ended";
}

TEST(AutomationsE2E, ALogAutomationPushesTheNewLinesThatMatch) {
  StandIn api(StandIn::Options{.tls = false});
  SignalService signal(api);
  signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
  TempDir dir, work;
  for (const char* sub : {"run", "state/quenlor"}) {
    std::filesystem::create_directories(work.Join(sub));
    ::chmod(work.Join(sub).c_str(), 0700);
  }
  const std::string config = dir.Write(
      "config.toml", "device_id = \"" + std::string(kDevice) + "\"\ndevice_token = \"" + kToken +
                         "\"\napi_url = \"" + api.URL() + "\"\n");
  ::chmod(config.c_str(), 0600);
  const std::string key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(work.Join("state/quenlor/automations-approval.key"), key));
  const std::string log = work.Write("server.log", "ERROR from before the agent\n");
  automations::Automation a = scheduled("a_log", "Server errors", "");
  a.Src = automations::Source{};
  a.Src.Type = "log";
  a.Src.Path = log;
  a.Src.Regex = "ERROR [a-z ]+ #[0-9]+";
  a.Actions[0].Title = "{{event.summary}}";
  a.Actions[0].Body = "in {{automation.name}}";
  a.Approval = automations::signature(key, a);
  automations::File file;
  file.Automations.push_back(a);
  dir.Write("automations.json", base::EncodeJSON(automations::ToJSON(file), {.indent = 2}));

  AgentProcess agent({"--config", config, "run"},
                     {"XDG_RUNTIME_DIR=" + work.Join("run"), "XDG_STATE_HOME=" + work.Join("state")});
  ASSERT_TRUE(signal.WaitConnected(kDevice, 30s)) << agent.err();
  auto pushedFor = [&](const std::string& title, std::chrono::milliseconds limit) {
    return signal.WaitFor(
        kDevice, [&](const v1::Envelope& e) { return e.has_notify() && e.notify().title() == title; }, limit);
  };
  // The source reads only what is written after it opened the file: write
  // until a line comes through.
  bool following = false;
  for (int i = 0; i < 20 && !following; ++i) {
    std::ofstream(log, std::ios::app) << "ERROR probe #" << i << "\n";
    following = pushedFor("ERROR probe #" + std::to_string(i), 3s).has_value();
  }
  ASSERT_TRUE(following) << agent.err();
  std::ofstream(log, std::ios::app) << "INFO all fine #1\nERROR disk   full #2\n";
  auto pushed = pushedFor("ERROR disk full #2", 10s);
  ASSERT_TRUE(pushed) << agent.err();
  EXPECT_EQ(pushed->notify().body(), "in Server errors");
  EXPECT_EQ(pushed->notify().automation_id(), "a_log");
  for (const auto& e : signal.Received(kDevice)) {
    if (!e.has_notify()) continue;
    EXPECT_EQ(e.notify().title().find("before the agent"), std::string::npos);
    EXPECT_EQ(e.notify().title().find("INFO"), std::string::npos);
  }
}

}  // namespace
}  // namespace quenlor::cmd
