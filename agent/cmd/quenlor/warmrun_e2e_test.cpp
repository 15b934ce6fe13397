// Early dev-server starts through the real agent: a phone whose app comes
// back to the front starts the last-run project's dev server through the
// warm dev-server task (a fake expo on the project's path), and once no
// phone has the app open the reaper stops it, which ends the early start
// and reaches the phone as "runAppError".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/procalive/procalive.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "quenlor/v1/exec.pb.h"
#include "testsupport/closed_port.h"

namespace quenlor::cmd {
namespace {

using testsupport::ChannelInbox;
using testsupport::WaitUntil;

// A phone app in the files root (the home folder by default) whose expo
// records its call in calls and then runs without ever answering.
std::string phoneApp(const std::string& name, const std::string& calls) {
  const std::string app = base::JoinPath(*base::HomeDir(), name);
  EXPECT_TRUE(base::MkdirAll(base::JoinPath(app, "node_modules/.bin"), 0755));
  EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(app, "package.json"), R"({"dependencies":{"expo":"51"}})", 0644));
  // Installed packages newer than the package file: no install.
  struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, base::JoinPath(app, "package.json").c_str(), past, 0);
  EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(app, "node_modules/.quenlor-deps"), "", 0644));
  EXPECT_TRUE(base::WriteFileAtomic(base::JoinPath(app, "node_modules/.bin/expo"),
                                    "#!/bin/sh\necho \"expo $*\" >> '" + calls + "'\nexec sleep 600\n", 0755));
  return app;
}

std::string slurp(const std::string& p) {
  auto t = base::ReadFile(p);
  return t ? *t : "";
}

TEST(WarmRunE2E, APhoneBackOnTheAppStartsTheDevServerAndTheReaperStopsIt) {
  if (warmmetro::Check(19001, "/") == warmmetro::Status::kBusy) GTEST_SKIP() << "port 19001 is in use here";
  const std::string calls = base::JoinPath(*base::HomeDir(), "expo-calls.log");
  const std::string app = phoneApp("warm-app", calls);
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(*base::HomeDir(), ".quenlor/run-app-last.json"),
                                    nlohmann::json{{"dir", app}, {"platform", "ios"}}.dump(), 0600));

  // Reaper passes of a fifth of a second: the idle limit is then 1.2 seconds.
  AgentWorld w({"QUENLOR_WARM_REAP_EVERY=200ms"});
  auto phone = w.Phone("dev-phone");
  ASSERT_TRUE(phone);
  auto s = phone->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << "\n" << w.Log();
  auto events = (*s)->Open("events");
  ASSERT_TRUE(events) << events.error().message();
  auto box = ChannelInbox::Of(*events);
  // The app goes to the background and comes back.
  ASSERT_TRUE((*events)->Send(R"({"kind":"focus","focused":false})"));
  ASSERT_TRUE((*events)->Send(R"({"kind":"focus","focused":true,"platform":"android"})"));

  ASSERT_TRUE(WaitUntil([&] { return warmmetro::Running(19001).has_value(); }, 60s)) << w.Log();
  EXPECT_TRUE(WaitUntil([&] { return slurp(calls) == "expo start --port=19001\n"; }, 20s)) << slurp(calls);
  auto st = warmmetro::Running(19001);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dir, app);
  EXPECT_EQ(st->platform, "ios");  // the last run's platform wins over the phone's
  const int64_t server = st->pid;

  // No phone has the app open any more: once the idle limit has passed the
  // reaper stops the server, and not before (the limit counts from the last
  // pass that saw the app open, at most a pass before the phone's word).
  ASSERT_TRUE((*events)->Send(R"({"kind":"focus","focused":false})"));
  const auto unfocused = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(server); }, 120s)) << w.Log();
  EXPECT_GE(std::chrono::steady_clock::now() - unfocused, 1000ms);
  // The record goes once the stop has seen the server end.
  EXPECT_TRUE(WaitUntil([&] { return !warmmetro::ReadState(19001); })) << w.Log();
  EXPECT_TRUE(w.agent->Saw("stopped the app's dev server: Quenlor isn't open on the phone")) << w.Log();

  // The early start ended without a ready server: the phone hears of it.
  bool reported = false;
  while (!reported) {
    auto m = box->Next(60s);
    if (!m) break;
    auto j = nlohmann::json::parse(*m, nullptr, false);
    if (j.value("kind", "") != "runAppError") continue;
    reported = true;
    EXPECT_EQ(j["data"].value("error", ""), "The app's dev server stopped before it was ready");
    EXPECT_NE(j["data"].value("path", "").find("warm-app"), std::string::npos) << *m;
    EXPECT_TRUE(j["data"].contains("log"));
  }
  EXPECT_TRUE(reported) << box->Text() << "\n" << w.Log();
  EXPECT_EQ(w.agent->Stop(), 0) << w.Log();
}

TEST(WarmRunE2E, AChatEndingInAPhoneAppStartsItsDevServerWhileTheDesktopIsFocused) {
  if (warmmetro::Check(19001, "/") == warmmetro::Status::kBusy) GTEST_SKIP() << "port 19001 is in use here";
  const std::string calls = base::JoinPath(*base::HomeDir(), "expo-chat-calls.log");
  const std::string app = phoneApp("chat-app", calls);
  testsupport::TempDir dir;
  // The assistant bridge: its chat ends as soon as it has its start line.
  const std::string bridge = dir.Write("bridge.mjs", "process.stdin.once('data', () => process.exit(0));\n");
  testsupport::ClosedPort api;
  const std::string cfg = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-warm\"\n"
                                                   "device_token = \"tok\"\napi_url = \"" + api.URL() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"}, {"QUENLOR_CLAUDE_BRIDGE=" + bridge});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  auto client = localclient::Dial(dir.path(), "warm chat test");
  ASSERT_TRUE(client) << client.error().message();
  // The desktop's page reports its focus on its events channel.
  auto events = (*client)->Open("events");
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_TRUE((*events)->Send(R"({"kind":"focus","focused":true})"));

  auto ch = (*client)->Open("exec-chat");
  ASSERT_TRUE(ch) << ch.error().message();
  v1::ExecStart start;
  start.add_argv("@claude-bridge");
  start.set_cwd(app);
  start.set_session_id("chat-warm");
  ASSERT_TRUE((*ch)->Send(start.SerializeAsString()));
  v1::ExecInput in;
  in.set_data("{}\n");
  ASSERT_TRUE((*ch)->Send(in.SerializeAsString()));

  ASSERT_TRUE(WaitUntil([&] { return warmmetro::Running(19001).has_value(); }, 60s)) << agent.err();
  EXPECT_TRUE(WaitUntil([&] { return slurp(calls) == "expo start --port=19001\n"; }, 20s)) << slurp(calls);
  auto st = warmmetro::Running(19001);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dir, app);
  // The daemon's shutdown stops the kept server, which ends the early start.
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
  EXPECT_NE(agent.err().find("why=chat"), std::string::npos) << agent.err();
  EXPECT_FALSE(procalive::Alive(st->pid));
  EXPECT_FALSE(warmmetro::ReadState(19001));
}

}  // namespace
}  // namespace quenlor::cmd
