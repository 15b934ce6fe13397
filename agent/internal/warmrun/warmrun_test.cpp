// The early starts and the reaper against a recording task runner and the
// real kept-server files (the test main gives this process its own HOME and
// runtime folder) with real processes as kept servers.
#include "agent/internal/warmrun/warmrun.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/internal/procalive/procalive.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::warmrun {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;
using SteadyTime = std::chrono::steady_clock::time_point;

// The task runner: records each run and ends it when the test says so.
struct Runner {
  struct Run {
    std::string folder, options;
    SteadyTime at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Run> runs;
  int released = 0;  // runs allowed to end
  bool hold = false;
  std::string output;
  base::Status result;

  RunFunc Func() {
    return [this](std::string_view opts, const std::string& folder, const std::function<void(std::string_view)>& out) {
      std::unique_lock l(mu);
      runs.push_back({folder, std::string(opts), std::chrono::steady_clock::now()});
      const size_t mine = runs.size();
      cv.notify_all();
      cv.wait(l, [&] { return !hold || released >= static_cast<int>(mine); });
      out(output);
      return result;
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return runs.size();
  }
  Run At(size_t i) {
    std::lock_guard l(mu);
    return runs.at(i);
  }
  void Release() {
    std::lock_guard l(mu);
    ++released;
    cv.notify_all();
  }
};

std::string phoneApp(const TempDir& t, const std::string& name) {
  t.Write(name + "/package.json", R"({"dependencies":{"expo":"51"}})");
  return t.Join(name);
}

void rememberLast(const std::string& dir, const std::string& platform) {
  nlohmann::ordered_json j;
  j["dir"] = dir;
  if (!platform.empty()) j["platform"] = platform;
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(*base::HomeDir(), ".quenlor/run-app-last.json"), j.dump()));
}

Options opts(Runner& r) {
  Options o;
  o.run = r.Func();
  return o;
}

const int kA = 1, kB = 2;  // client keys
ClientKey key(const int& k) { return &k; }

TEST(WarmRun, FailureMessage) {
  struct Case {
    std::string out;
    bool failed;
    std::string want;
  } cases[] = {
      {"x\n[quenlor] the app didn't build: old\n[quenlor] the app didn't build:  Unable to resolve ./a  \nmore", true,
       "The app didn't build: Unable to resolve ./a"},
      {"[quenlor] the app didn't build: no line end", false, "The app didn't build: no line end"},
      {"[quenlor] dev server ready\n", true, "The app's dev server stopped before it was ready"},
      {"[quenlor] dev server ready\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    base::Status err = c.failed ? base::Status(base::Fail("exit status 1")) : base::Ok();
    EXPECT_EQ(FailureMessage(c.out, err), c.want);
  }
  // A huge output keeps its newest part, so a failure line near the end is found.
  std::string buf;
  for (int i = 0; i < 40; ++i) AppendLimited(buf, std::string(4096, 'x'));
  AppendLimited(buf, "\n[quenlor] the app didn't build: late\n");
  EXPECT_LE(buf.size(), 65536u);
  EXPECT_EQ(FailureMessage(buf, base::Ok()), "The app didn't build: late");
  // Cuts end on a character boundary.
  std::string wide;
  for (int i = 0; i < 30000; ++i) AppendLimited(wide, "\xc3\xa9");
  EXPECT_NE(static_cast<unsigned char>(wide[0]) & 0xC0, 0x80);
}

TEST(WarmRun, BaseProject) {
  TempDir t;
  struct Case {
    std::string git;  // content of the .git file; "-" for none
    std::string want;
  } cases[] = {
      {"-", t.Join("wt")},
      {"gitdir: /home/u/proj/.git/worktrees/chat-1\n", "/home/u/proj"},
      {"gitdir: C:\\u\\proj\\.git\\worktrees\\x", "C:/u/proj"},
      {"gitdir: /home/u/proj/.git", t.Join("wt")},
      {"gitdir: /.git/worktrees/x", t.Join("wt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.git);
    ::unlink(t.Join("wt/.git").c_str());
    t.Write("wt/keep", "");
    if (c.git != "-") t.Write("wt/.git", c.git);
    EXPECT_EQ(BaseProject(t.Join("wt")), c.want);
  }
}

TEST(WarmRun, PhoneClientsStartTheLastRunProjectWhenTheAppComesBack) {
  TempDir t;
  const std::string app = phoneApp(t, "app");
  rememberLast(app, "android");
  Runner r;
  auto m = std::make_unique<Manager>(opts(r));
  // A new events channel is open at once but starts nothing; its first
  // focus report finds it open already.
  m->SetClient(key(kA), {true, ""}, false);
  m->SetClient(key(kA), {true, "ios"}, true);
  EXPECT_EQ(r.Count(), 0u);
  // Closed, then open again: the last-run project starts, on the last run's platform->
  m->SetClient(key(kA), {false, "ios"}, true);
  m->SetClient(key(kA), {true, "ios"}, true);
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 1; }));
  EXPECT_EQ(r.At(0).folder, app);
  EXPECT_EQ(r.At(0).options, R"({"mode":"run-app","platform":"android","port":19001,"warm":true})");
  // Coming back within the gap is dropped, not queued.
  m->SetClient(key(kA), {false, ""}, true);
  m->SetClient(key(kA), {true, ""}, true);
  m->DropClient(key(kA));
  m->ChatEnded(t.Join("nothing-here"));  // no phone app
  // The manager's end waits for the run: nothing else came.
  m.reset();
  EXPECT_EQ(r.Count(), 1u);
}

TEST(WarmRun, ChatsOfOneProjectQueueOneStartAfterTheGap) {
  TempDir t;
  const std::string app = phoneApp(t, "app");
  Runner r;
  r.hold = true;
  auto m = std::make_unique<Manager>([&] {
    auto o = opts(r);
    o.min_gap = 1500ms;
    return o;
  }());
  m->SetHooks([] { return true; }, nullptr);  // the desktop holds the focus
  // The gap runs from the first start's beginning, a little before the
  // runner sees it.
  const auto before = std::chrono::steady_clock::now();
  m->ChatEnded(app);
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 1; }));
  m->ChatEnded(app);  // queued behind the first
  m->ChatEnded(app);  // replaces the queued one
  r.Release();       // the first ends at once
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 2; }, 20s));
  EXPECT_GE(r.At(1).at - before, 1500ms);
  r.Release();
  m.reset();
  EXPECT_EQ(r.Count(), 2u);
}

TEST(WarmRun, EnvironmentSwitches) {
  TempDir t;
  const std::string app = phoneApp(t, "app");
  rememberLast(app, "");
  {
    ScopedEnv off("QUENLOR_KEEP_METRO", "0");
    Runner r;
    auto m = std::make_unique<Manager>(opts(r));
    m->SetHooks([] { return true; }, nullptr);
    m->ChatEnded(app);
    m->PhoneConnected();
    m->SetClient(key(kB), {true, ""}, true);
    m.reset();
    EXPECT_EQ(r.Count(), 0u);
  }
  {
    ScopedEnv managed("QUENLOR_MANAGED", "1");
    Runner r;
    auto m = std::make_unique<Manager>(opts(r));
    m->PhoneConnected();  // no client open at all
    ASSERT_TRUE(WaitUntil([&] { return r.Count() == 1; }));
  }
  {
    // Without any open client nothing starts.
    Runner r;
    auto m = std::make_unique<Manager>(opts(r));
    m->ChatEnded(app);
    m->PhoneConnected();
    m.reset();
    EXPECT_EQ(r.Count(), 0u);
  }
}

// A kept server: a real process recorded for the port.
base::Process keptServer(const std::string& dir) {
  auto s = warmmetro::Start(kPort, dir, "", {"sleep", "600"});
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->recorded);
  return std::move(s->process);
}

TEST(WarmRun, ReaperStopsTheServerOnceNoClientIsOpen) {
  TempDir t;
  const std::string app = phoneApp(t, "app");
  auto server = keptServer(app);
  std::atomic<int64_t> ticks{0};
  auto clock = [&] { return SteadyTime(std::chrono::seconds(ticks.load())); };
  Runner r;
  auto o = opts(r);
  o.now = clock;
  Manager m(std::move(o));
  std::atomic<bool> desktop{false};
  m.SetHooks([&] { return desktop.load(); }, nullptr);
  m.SetClient(key(kA), {true, "ios"}, false);
  ticks = 100;
  m.ReapOnce();  // open: the idle time starts over
  m.DropClient(key(kA));
  ticks = 150;
  m.ReapOnce();
  EXPECT_TRUE(warmmetro::Running(kPort));
  desktop = true;  // a focused desktop counts as open
  ticks = 300;
  m.ReapOnce();
  EXPECT_TRUE(warmmetro::Running(kPort));
  desktop = false;
  ticks = 360;
  m.ReapOnce();
  EXPECT_TRUE(server.WaitFor(10s));
  EXPECT_FALSE(warmmetro::ReadState(kPort));
}

TEST(WarmRun, StopInAndShutdown) {
  TempDir t;
  const std::string app = phoneApp(t, "proj/app");
  Runner r;
  Manager m(opts(r));
  auto server = keptServer(app);
  m.StopIn(t.Join("pro"));        // a sibling's prefix
  m.StopIn(t.Join("proj/app2"));  // a sibling
  EXPECT_TRUE(warmmetro::Running(kPort));
  m.StopIn(t.Join("proj"));
  EXPECT_TRUE(server.WaitFor(10s));

  auto kept = keptServer(app);
  {
    ScopedEnv managed("QUENLOR_MANAGED", "1");
    m.Shutdown();  // a managed computer keeps it
    EXPECT_TRUE(warmmetro::Running(kPort));
  }
  {
    ScopedEnv off("QUENLOR_KEEP_METRO", "0");
    m.Shutdown();
    EXPECT_TRUE(warmmetro::Running(kPort));
  }
  m.Shutdown();
  EXPECT_TRUE(kept.WaitFor(10s));
}

TEST(WarmRun, AFailedEarlyStartIsReportedWithTheLogs) {
  TempDir t;
  const std::string app = phoneApp(t, "app");
  ASSERT_TRUE(base::MkdirAll(warmmetro::Dir(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(warmmetro::LogPath(kPort), "  metro: error in ./App.tsx  \n", 0600));
  Runner r;
  r.output = "[quenlor] installing packages\n[quenlor] the app didn't build: SyntaxError in App.tsx\n";
  r.result = base::Fail("exit status 1");
  Manager m(opts(r));
  std::mutex mu;
  std::vector<std::array<std::string, 3>> reports;
  m.SetHooks([] { return true; },
             [&](const std::string& f, const std::string& msg, const std::string& log) {
               std::lock_guard l(mu);
               reports.push_back({f, msg, log});
             });
  m.ChatEnded(app);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(mu);
    return !reports.empty();
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(reports[0][0], app);
  EXPECT_EQ(reports[0][1], "The app didn't build: SyntaxError in App.tsx");
  EXPECT_EQ(reports[0][2],
            "[quenlor] installing packages\n[quenlor] the app didn't build: SyntaxError in App.tsx\n"
            "metro: error in ./App.tsx");
}

}  // namespace
}  // namespace quenlor::warmrun
