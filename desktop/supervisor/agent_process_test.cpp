// The supervisor over the real agent program of this build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/config/config.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/supervisor/test_util.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"

namespace quenlor::desktop::supervisor {
namespace {

using Strings = std::vector<std::string>;

struct RealAgent : Folders {
  explicit RealAgent(bool run_delayed = true) : Folders(run_delayed) {
    deps = MakeDeps(QUENLOR_AGENT_BINARY);
    deps.capture_error = [this](const ErrorReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
    };
  }
  std::vector<ErrorReport> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  Deps deps;
  std::mutex mu;
  std::vector<ErrorReport> reports;
};

TEST(RealAgent, RunsUntilStopped) {
  testsupport::ClosedPort api;
  RealAgent f;
  std::string cfg = f.dir.Write("cfg/config.toml", "log_level = 'info'\ndevice_id = 'dev-s'\ndevice_token = 'tok-s'\n"
                                                   "api_url = '" + api.URL() + "'\n");
  ::chmod(cfg.c_str(), 0600);
  {
    Supervisor s(f.deps);
    s.Start();
    ASSERT_TRUE(f.events.WaitStatuses(2)) << base::Join(f.events.Lines(), '\n');
    EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running"}));
    ASSERT_TRUE(f.events.WaitLine("msg=\"quenlor agent starting\""));
    EXPECT_TRUE(s.Status().paired);
    for (const std::string& l : s.Logs()) EXPECT_EQ(l.find("tok-s"), std::string::npos) << l;
    s.Stop();
    EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running", "stopped"}));
    EXPECT_EQ(s.Status().state, State::kStopped);
  }
  EXPECT_TRUE(f.Reports().empty());
  EXPECT_FALSE(f.events.HasLine("unexpectedly"));
  // The agent's own lines reached agent.log too.
  auto log = base::ReadFile(f.Log("agent.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("quenlor agent starting"), std::string::npos);
}

TEST(RealAgent, AnUnpairedAgentEndsAndItsNoteExplainsWhy) {
  RealAgent f(/*run_delayed=*/false);
  Supervisor s(f.deps);
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(2)) << base::Join(f.events.Lines(), '\n');
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "error"}));
  auto reports = f.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].properties["cause"], "error");
  EXPECT_EQ(reports[0].message,
            "agent exited unexpectedly (exit status 1): quenlor: this PC is not connected yet; run "
            "`quenlor-agent login` first");
  EXPECT_EQ(reports[0].properties["exit_code"], 1);
  // The start three seconds later is asked for just after the status changes.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !f.runtime.Delays().empty(); }));
  EXPECT_EQ(f.runtime.Delays(), std::vector<int64_t>{3000});
  EXPECT_FALSE(base::FileExists(f.Cfg("agent-exit.log")));
}

}  // namespace
}  // namespace quenlor::desktop::supervisor
