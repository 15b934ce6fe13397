#include "agent/internal/desktopbusy/busy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktopbusy {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using Reasons = std::vector<std::string>;

constexpr int64_t kNow = 1'766'800'000;

v1::TerminalSessionInfo Terminal(int64_t idle_seconds, std::string cwd = "") {
  v1::TerminalSessionInfo t;
  t.set_last_activity_unix(kNow - idle_seconds);
  t.set_cwd(std::move(cwd));
  return t;
}

// An idle computer with a fixed clock; each case switches on what it needs.
Sources Idle() {
  Sources s;
  s.background_jobs = [] { return 0; };
  s.cpu_busy = [] { return false; };
  s.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  return s;
}

TEST(DesktopBusy, ReasonsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Sources&)> set;
    Reasons want;
  } cases[] = {
      {"idle", [](Sources&) {}, {}},
      {"no peer", [](Sources& s) { s.live_peers = [] { return size_t{0}; }; }, {}},
      {"peer", [](Sources& s) { s.live_peers = [] { return size_t{2}; }; }, {"peer"}},
      {"exec session", [](Sources& s) { s.active_exec_sessions = [] { return size_t{1}; }; }, {"agent"}},
      {"terminal active 120 s ago",
       [](Sources& s) { s.terminals = [] { return std::vector{Terminal(500), Terminal(120)}; }; },
       {"terminal"}},
      {"terminal active 121 s ago", [](Sources& s) { s.terminals = [] { return std::vector{Terminal(121)}; }; }, {}},
      {"no emulator running", [](Sources& s) { s.emulator_running = [] { return false; }; }, {}},
      {"emulator running", [](Sources& s) { s.emulator_running = [] { return true; }; }, {"emulator"}},
      {"background job", [](Sources& s) { s.background_jobs = [] { return 1; }; }, {"background_job"}},
      {"no deploy", [](Sources& s) { s.active_deploys = [] { return 0; }; }, {}},
      {"deploy", [](Sources& s) { s.active_deploys = [] { return 2; }; }, {"deploy"}},
      {"setup step", [](Sources& s) { s.setup_running = [] { return true; }; }, {"setup"}},
      {"remote install", [](Sources& s) { s.remote_installing = [] { return true; }; }, {"remote_install"}},
      {"no setup, no remote install",
       [](Sources& s) {
         s.setup_running = [] { return false; };
         s.remote_installing = [] { return false; };
       },
       {}},
      {"cpu", [](Sources& s) { s.cpu_busy = [] { return true; }; }, {"cpu"}},
      {"all",
       [](Sources& s) {
         s.cpu_busy = [] { return true; };
         s.background_jobs = [] { return 3; };
         s.terminals = [] { return std::vector{Terminal(0)}; };
         s.active_exec_sessions = [] { return size_t{1}; };
         s.live_peers = [] { return size_t{1}; };
         s.active_deploys = [] { return 1; };
         s.emulator_running = [] { return true; };
         s.setup_running = [] { return true; };
         s.remote_installing = [] { return true; };
       },
       {"peer", "agent", "terminal", "emulator", "background_job", "deploy", "setup", "remote_install", "cpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s = Idle();
    c.set(s);
    DesktopBusy busy(s);
    EXPECT_EQ(busy.Reasons(), c.want);
    EXPECT_EQ(busy.InUse(), !c.want.empty() && c.want != Reasons{"cpu"});
  }
}

TEST(DesktopBusy, WorkActivities) {
  Sources s = Idle();
  s.active_exec_dirs = [] { return std::vector<std::string>{"/home/u/proj"}; };
  // A folder below the root (as the control channel resolves it) is taken
  // as it is; any other is a path in the root.
  s.terminals = [] {
    return std::vector{Terminal(10, "/app/src"), Terminal(200, "/old"), Terminal(5, ""), Terminal(3, "/srv/work/shop")};
  };
  s.background_jobs = [] { return 1; };
  // A folder deployed twice at once is there twice.
  s.active_deploy_dirs = [] { return std::vector<std::string>{"/srv/work/site", "/srv/work/site"}; };
  // An emulator runs for no one project.
  s.emulator_running = [] { return true; };
  DesktopBusy busy(s);
  EXPECT_EQ(busy.WorkActivities("/srv/work"),
            (std::vector<Activity>{{"ai", "/home/u/proj"},
                                   {"run", "/srv/work/app/src"},
                                   {"run", ""},
                                   {"run", "/srv/work/shop"},
                                   {"other", "/srv/work/site"},
                                   {"other", "/srv/work/site"},
                                   {"run", ""},
                                   {"other", ""}}));
  EXPECT_EQ(busy.WorkActivities(""), (std::vector<Activity>{{"ai", "/home/u/proj"},
                                                            {"run", ""},
                                                            {"run", ""},
                                                            {"run", ""},
                                                            {"other", "/srv/work/site"},
                                                            {"other", "/srv/work/site"},
                                                            {"run", ""},
                                                            {"other", ""}}));
}

// Each source alone gives its activities, and a source that says no (or is
// not there) gives none.
TEST(DesktopBusy, WorkActivitiesOfEachSource) {
  struct Case {
    const char* name;
    std::function<void(Sources&)> set;
    std::vector<Activity> want;
  } cases[] = {
      {"idle", [](Sources&) {}, {}},
      {"emulator running", [](Sources& s) { s.emulator_running = [] { return true; }; }, {{"run", ""}}},
      {"emulator stopped", [](Sources& s) { s.emulator_running = [] { return false; }; }, {}},
      {"background job", [](Sources& s) { s.background_jobs = [] { return 2; }; }, {{"other", ""}}},
      {"terminal", [](Sources& s) { s.terminals = [] { return std::vector{Terminal(0, "/shop")}; }; },
       {{"run", "/w/shop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources s = Idle();
    c.set(s);
    EXPECT_EQ(DesktopBusy(s).WorkActivities("/w"), c.want);
  }
}

TEST(DesktopBusy, ProcessorLoad) {
  TempDir dir;
  struct Case {
    const char* contents;  // nullptr: no file
    unsigned cpus;
    bool busy;
  } cases[] = {
      {"2.00 1.00 0.50 1/200 3000\n", 4, true},
      {"1.99 1.00 0.50 1/200 3000\n", 4, false},
      {"  \t2.50 0.1 0.1\n", 4, true},
      {"0.50", 1, true},
      {"", 4, false},
      {"   \n", 4, false},
      {"busy 1 1", 4, false},
      {"2.0x 1 1", 4, false},
      {nullptr, 4, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents ? c.contents : "<no file>");
    std::string path = dir.Join("load" + std::to_string(n++));
    if (c.contents) dir.Write("load" + std::to_string(n - 1), c.contents);
    EXPECT_EQ(CPUBusy(path, c.cpus), c.busy);
  }
  // The file is taken from the environment.
  testsupport::ScopedEnv env("QUENLOR_LOADAVG_FILE", dir.Write("big", "1000000 1 1\n"));
  EXPECT_TRUE(CPUBusy());
  testsupport::ScopedEnv none("QUENLOR_LOADAVG_FILE", dir.Join("missing"));
  EXPECT_FALSE(CPUBusy());
}

TEST(DesktopBusy, TheReporterReportsAtOnceAndUntilTheStop) {
  base::Stop stop;
  std::mutex mu;
  std::vector<Reasons> seen;
  std::atomic<int> calls{0};
  std::thread task([&] {
    RunReporter(
        stop, [&] { return calls++ == 0 ? Reasons{} : Reasons{"peer"}; },
        [&](const Reasons& r) {
          std::lock_guard lock(mu);
          seen.push_back(r);
        },
        5ms);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 3;
  }));
  stop.Raise();
  task.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0], Reasons{});
  EXPECT_EQ(seen[1], Reasons{"peer"});
}

}  // namespace
}  // namespace quenlor::desktopbusy
