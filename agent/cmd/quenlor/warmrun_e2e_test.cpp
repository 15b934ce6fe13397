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
#include "agent/internal/procalive/procalive.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::cmd {
namespace {

using testsupport::ChannelInbox;
using testsupport::WaitUntil;

TEST(WarmRunE2E, APhoneBackOnTheAppStartsTheDevServerAndTheReaperStopsIt) {
  if (warmmetro::Check(19001, "/") == warmmetro::Status::kBusy) GTEST_SKIP() << "port 19001 is in use here";
  // The project lives in the files root (the home folder by default).
  const std::string home = *base::HomeDir();
  const std::string app = base::JoinPath(home, "warm-app");
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(app, "node_modules/.bin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(app, "package.json"), R"({"dependencies":{"expo":"51"}})", 0644));
  struct timespec past[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, base::JoinPath(app, "package.json").c_str(), past, 0);
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(app, "node_modules/.quenlor-deps"), "", 0644));
  // The app's expo: records its call and runs without ever answering.
  const std::string calls = base::JoinPath(home, "expo-calls.log");
  const std::string expo = base::JoinPath(app, "node_modules/.bin/expo");
  ASSERT_TRUE(base::WriteFileAtomic(expo, "#!/bin/sh\necho \"expo $*\" >> '" + calls + "'\nexec sleep 600\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(home, ".quenlor/run-app-last.json"),
                                    nlohmann::json{{"dir", app}, {"platform", "ios"}}.dump(), 0600));

  AgentWorld w;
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

  auto slurp = [](const std::string& p) {
    auto t = base::ReadFile(p);
    return t ? *t : "";
  };
  ASSERT_TRUE(WaitUntil([&] { return warmmetro::Running(19001).has_value(); }, 60s)) << w.Log();
  EXPECT_TRUE(WaitUntil([&] { return slurp(calls) == "expo start --port=19001\n"; }, 20s)) << slurp(calls);
  auto st = warmmetro::Running(19001);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->dir, app);
  EXPECT_EQ(st->platform, "ios");  // the last run's platform wins over the phone's
  const int64_t server = st->pid;

  // No phone has the app open any more: after a minute the reaper stops the server.
  ASSERT_TRUE((*events)->Send(R"({"kind":"focus","focused":false})"));
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(server); }, 120s)) << w.Log();
  EXPECT_FALSE(warmmetro::ReadState(19001));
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

}  // namespace
}  // namespace quenlor::cmd
