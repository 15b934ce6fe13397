// The desktop's telemetry as the running application writes it: the start
// event of the setup step and the report of an agent that exits on its own,
// both in this process's spool file in the configuration folder.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/context/context.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/no_outside_hosts.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Home : AppFolders {
  // The spool's files, and the lines of all of them.
  std::vector<std::string> Files() const {
    return base::ListNames(dir.Join("config/telemetry/spool")).value_or(std::vector<std::string>{});
  }
  std::vector<json> Lines() const {
    std::vector<json> out;
    for (const std::string& name : Files()) {
      const std::string text = base::ReadFile(dir.Join("config/telemetry/spool/" + name)).value_or("");
      for (const std::string& l : base::Split(text, '\n')) {
        if (auto j = base::ParseJSON(l)) out.push_back(*j);
      }
    }
    return out;
  }
};

// Checks done() on the main loop every 50 ms until it holds, then exits the
// application with 0; with 1 after 60 s.
void ExitWhen(shell::Shell& sh, std::function<bool()> done) {
  struct Watch {
    shell::Shell* sh;
    std::function<bool()> done;
    gint64 deadline;
  };
  auto* w = new Watch{&sh, std::move(done), g_get_monotonic_time() + 60 * G_USEC_PER_SEC};
  g_timeout_add(50, +[](gpointer p) -> gboolean {
    auto* w = static_cast<Watch*>(p);
    const bool ok = w->done();
    if (!ok && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
    if (!ok) ADD_FAILURE() << "the spool never held what was expected";
    w->sh->Exit(ok ? 0 : 1);
    delete w;
    return G_SOURCE_REMOVE;
  }, w);
}

TEST(DesktopTelemetry, TheStartEventIsTheFirstRecordOfTheRun) {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;  // not paired: no agent starts
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));
  Options opts;
  std::vector<json> at_setup;
  opts.after_setup = [&](shell::Shell& sh) {
    at_setup = home.Lines();
    sh.Exit(0);
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  ASSERT_EQ(home.Files().size(), 1u);
  ASSERT_FALSE(at_setup.empty());
  const json& first = at_setup[0];
  EXPECT_EQ(first["event"]["name"], "desktop_start");
  EXPECT_EQ(first["event"]["seq"], 1);
  EXPECT_EQ(first["event"]["props"], (json{{"arch", "x86_64"}, {"os", "linux"}}));
  EXPECT_EQ(first["client"]["kind"], "desktop");
  EXPECT_EQ(first["client"]["version"], context::kVersion);
  EXPECT_EQ("desktop-" + first["client"]["session_id"].get<std::string>() + ".jsonl", home.Files()[0]);
}

TEST(DesktopTelemetry, AnAgentThatExitsOnItsOwnIsReported) {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::MkdirAll(home.dir.Join("config")));
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("config/config.toml"),
                                    "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n"));
  const std::string agent = home.dir.Join("short-agent");
  ASSERT_TRUE(base::WriteFileAtomic(agent,
                                    "#!/bin/sh\n"
                                    "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                                    "echo 'about to go, mail someone@example.com'\n"
                                    "exit 3\n",
                                    0755));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);
  Options opts;
  json crash;
  opts.after_setup = [&](shell::Shell& sh) {
    ExitWhen(sh, [&] {
      for (const json& l : home.Lines()) {
        if (l["event"]["name"] == "agent_crash") crash = l["event"];
      }
      return !crash.is_null();
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  ASSERT_TRUE(crash.is_object());
  EXPECT_EQ(crash["t"], "error");
  EXPECT_EQ(crash["error"]["type"], "agent_exit");
  EXPECT_TRUE(base::HasPrefix(crash["error"]["message"].get<std::string>(), "agent exited unexpectedly (")) << crash;
  EXPECT_EQ(crash["error"]["fatal"], true);
  EXPECT_EQ(crash["props"]["restarts"], 1);
  EXPECT_EQ(crash["props"]["exit_code"], 3);
  // The breadcrumbs passed the telemetry scrubber.
  bool crumb = false;
  for (const json& b : crash["error"]["breadcrumbs"]) {
    crumb |= b["msg"].get<std::string>().find("about to go, mail <email>") != std::string::npos;
  }
  EXPECT_TRUE(crumb) << crash;
  EXPECT_EQ(crash.dump().find("someone@example.com"), std::string::npos);
}

// The real program: a fatal signal leaves its report in the spool file that
// the start event opened, and still ends the program.
TEST(DesktopTelemetry, AFatalSignalIsReportedByTheRunningProgram) {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  Home home;  // not paired: no agent starts
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));
  // The set-up of the start downloads from nowhere.
  testsupport::NoOutsideHosts outside;
  ProgramErr err(home.dir);
  base::Command cmd;
  cmd.program = QUENLOR_DESKTOP_BIN;
  cmd.err = err.Stdio();
  auto app = base::Process::Start(cmd);
  ASSERT_TRUE(app) << app.error().message();
  auto named = [&](const std::string& name) {
    for (const json& l : home.Lines()) {
      if (l["event"]["name"] == name) return l;
    }
    return json();
  };
  const bool started = testsupport::WaitUntil([&] { return !named("desktop_start").is_null(); }, 60s);
  if (!started) app->Terminate(10s);
  ASSERT_TRUE(started);
  EXPECT_TRUE(err.WaitSetUpEnded()) << err.Text();
  ASSERT_TRUE(app->SignalProcess(SIGBUS));
  auto ended = app->WaitFor(30s);
  ASSERT_TRUE(ended) << "the program outlived the signal";
  EXPECT_TRUE(ended->signal != 0 || ended->code != 0);
  const json panic = named("desktop_panic");
  ASSERT_TRUE(panic.is_object()) << "no report in the spool";
  EXPECT_EQ(panic["client"], named("desktop_start")["client"]);
  EXPECT_EQ(panic["event"]["error"]["message"], "signal SIGBUS: bus error");
  EXPECT_EQ(panic["event"]["error"]["fatal"], true);
  EXPECT_EQ(panic["event"]["seq"], named("desktop_start")["event"]["seq"].get<int>() + 1);
  ASSERT_EQ(home.Files().size(), 1u);
}

}  // namespace
}  // namespace quenlor::desktop::app
