#include "tools/brindlecast/livestate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/run_context_test.h"

namespace quenlor::brindlecast {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kChildDir = "BRINDLECAST_LIVESTATE_CHILD";
constexpr const char* kChildMode = "BRINDLECAST_LIVESTATE_MODE";

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "";
}

LiveStateWriter::Clock FixedClock() {
  // 2026-03-04T05:06:07.089Z and a few microseconds, which are cut.
  return [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1772600767089654)); };
}

TEST(LiveStateTest, TheFileSaysOnlyWhatIsKnownInItsOrder) {
  ScopedEnv chat("QUENLOR_EXEC_SESSION", nullptr);
  TempDir dir;
  const std::string path = dir.Join("cfg/quenlor/live/desktop-drive.json");
  LiveStateWriter w(path, FixedClock());
  EXPECT_EQ(w.Stamp(), "2026-03-04T05:06:07.089Z");
  ASSERT_TRUE(w.Start());
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(Slurp(path), "{\"pid\":" + pid + ",\"app\":\"\",\"startedAt\":\"2026-03-04T05:06:07.089Z\"}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Join("cfg/quenlor/live").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string head = "{\"pid\":" + pid + ",\"app\":\"Calc\",\"windowTitle\":\"Main \\u003c1\\u003e\",";
  const std::string tail = ",\"startedAt\":\"2026-03-04T05:06:07.089Z\"}";
  w.SetApp("Calc", "Main <1>");
  w.SetApp("", "");
  w.SetApp("Calc", "");  // an empty title keeps the earlier one
  EXPECT_EQ(Slurp(path), head.substr(0, head.size() - 1) + tail);
  EXPECT_EQ(w.App(), "Calc");

  struct Case {
    const char* what;
    std::function<void()> act;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"a click at the corner", [&] { w.Action("click", 0, 0, std::nullopt, std::nullopt, ""); },
       R"({"op":"click","x":0,"y":0,"at":"2026-03-04T05:06:07.089Z"})"},
      {"a drag", [&] { w.Action("drag", 1, 2, 30, 40, "", "ignored stamp"); },
       R"({"op":"drag","x":1,"y":2,"x2":30,"y2":40,"at":"2026-03-04T05:06:07.089Z"})"},
      {"typed text", [&] { w.Action("type", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a&b"); },
       R"({"op":"type","text":"a\u0026b","at":"2026-03-04T05:06:07.089Z"})"},
  };
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(Slurp(path), head + "\"lastAction\":" + c.action + tail) << c.what;
  }
  // Only the file itself is left in the folder: no temporary file stays.
  auto names = base::ReadNames(dir.Join("cfg/quenlor/live"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"desktop-drive.json"});
}

TEST(LiveStateTest, ActionTextsAreCutByCharacters) {
  TempDir dir;
  LiveStateWriter w(dir.Join("live/desktop-drive.json"), FixedClock());
  ASSERT_TRUE(w.Start());
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "é";
  const struct {
    std::string in, want;
  } cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      {e200, e200},
      {e200 + "x", e200 + "…"},
      {std::string(199, 'a') + "日本", std::string(199, 'a') + "日…"},
  };
  for (const auto& c : cases) {
    w.Action("type", std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.in);
    const auto st = w.State();
    ASSERT_TRUE(st.last_action);
    EXPECT_EQ(st.last_action->text, c.want) << c.in;
    EXPECT_TRUE(base::ValidUTF8(st.last_action->text));
    auto j = base::ReadFile(w.path());
    ASSERT_TRUE(j);
    EXPECT_NE(j->find(c.want), std::string::npos);
  }
}

TEST(LiveStateTest, ClosedFileNeverComesBack) {
  TempDir dir;
  const std::string path = dir.Join("live/desktop-drive.json");
  LiveStateWriter w(path);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(base::FileExists(path));
  // Actions of the runner's task race the signal task's close.
  std::thread actions([&] {
    for (int i = 0; i < 200; ++i) w.Action("click", i, i, std::nullopt, std::nullopt, "");
  });
  std::thread closer([&] {
    w.Close();
    w.Close();
  });
  actions.join();
  closer.join();
  w.SetApp("Late", "Title");
  w.Action("key", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "enter");
  EXPECT_FALSE(base::FileExists(path));
}

TEST(LiveStateTest, AFolderThatCannotBeMadeTurnsTheLiveViewOff) {
  TempDir dir;
  const std::string file = dir.Write("plain", "not a folder");
  ScopedEnv cfg("XDG_CONFIG_HOME", file);
  std::vector<std::string> said;
  RunContext ctx(TestRun(&said));
  auto w = StartLiveState(ctx);
  EXPECT_EQ(w, nullptr);
  // Without the file the run stops as it would without a live view.
  EXPECT_FALSE(ctx.StopsInOrder());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(said[0], "  note: live view state disabled: ")) << said[0];
  EXPECT_EQ(said[0].find('\n'), std::string::npos) << said[0];
}

TEST(LiveStateTest, StartedStateIsRemovedByTheCleanups) {
  TempDir dir;
  ScopedEnv cfg("XDG_CONFIG_HOME", dir.Join("config"));
  ScopedEnv chat("QUENLOR_EXEC_SESSION", "chat-42");
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    RunContext ctx;
    auto w = StartLiveState(ctx);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(ctx.StopsInOrder());
    auto path = LiveStatePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir.Join("config/quenlor/live/desktop-drive.json"));
    const std::string text = Slurp(*path);
    EXPECT_NE(text.find("\"chatSession\":\"chat-42\""), std::string::npos) << text;
    ctx.RunCleanups();
    EXPECT_FALSE(base::FileExists(*path));
  }
  // Only the command line catches the signals: the live state leaves them be.
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Started again by the test below as a child process: drives until a signal
// comes, with a clean-up of its own beside the state file's.
TEST(LiveStateChild, DrivesUntilStopped) {
  const std::string dir = base::Getenv(kChildDir);
  if (dir.empty()) GTEST_SKIP() << "run by SignalsEndTheRunWith130";
  RunContext ctx;
  ctx.CatchStopSignals();
  ctx.AddCleanup([dir] { (void)base::WriteFileAtomic(dir + "/browser-closed", "yes"); });
  auto w = StartLiveState(ctx);
  ASSERT_NE(w, nullptr);
  w->SetApp("Calc", "Main");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ready", w->path()));
  // Only the signal ends this; the bound keeps a lost child from staying.
  std::this_thread::sleep_for(std::chrono::seconds(120));
  ctx.ExitNow(3);
}

TEST(LiveStateTest, SignalsEndTheRunWith130AfterTheCleanups) {
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  struct Run {
    int sig;
    std::string name;
    TempDir dir;
    std::optional<base::Process> p;
    // A child left running by a failed check is ended with the test.
    ~Run() {
      if (p && !p->TryWait()) p->Terminate(std::chrono::seconds(5));
    }
  };
  Run runs[] = {{SIGINT, "interrupt", {}, {}}, {SIGTERM, "terminated", {}, {}}, {SIGHUP, "hangup", {}, {}}};
  for (auto& r : runs) {
    base::Command cmd;
    cmd.program = *self;
    cmd.args = {"--gtest_filter=LiveStateChild.DrivesUntilStopped"};
    cmd.env = base::EnvironWith(
        {{kChildDir, r.dir.path()}, {"XDG_CONFIG_HOME", r.dir.Join("config")}, {"QUENLOR_EXEC_SESSION", "chat-7"}});
    cmd.err = base::Stdio::Pipe();
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    r.p.emplace(std::move(*p));
  }
  for (auto& r : runs) {
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return base::FileExists(r.dir.Join("ready")); }, std::chrono::seconds(60)));
    const std::string state_path = Slurp(r.dir.Join("ready"));
    EXPECT_EQ(state_path, r.dir.Join("config/quenlor/live/desktop-drive.json"));
    const std::string state = Slurp(state_path);
    EXPECT_TRUE(base::HasPrefix(state, "{\"pid\":" + std::to_string(r.p->pid()) +
                                           ",\"app\":\"Calc\",\"windowTitle\":\"Main\",\"chatSession\":\"chat-7\","))
        << state;
    // A test program is no brindlecast: nobody may act on its pid.
    EXPECT_EQ(LiveDriverPid(state_path), std::nullopt);
    ASSERT_TRUE(r.p->SignalProcess(r.sig));
  }
  for (auto& r : runs) {
    auto st = r.p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 130) << r.name << " " << st->ToString();
    std::string err;
    char buf[4096];
    ssize_t n;
    const int fd = r.p->fd(base::Process::Stream::kErr);
    while ((n = read(fd, buf, sizeof buf)) > 0) err.append(buf, n);
    EXPECT_NE(err.find("brindlecast: stopped by " + r.name + "\n"), std::string::npos) << err;
    EXPECT_FALSE(base::FileExists(r.dir.Join("config/quenlor/live/desktop-drive.json"))) << r.name;
    EXPECT_EQ(Slurp(r.dir.Join("browser-closed")), "yes") << r.name;
  }
}

// Whether this process's main task is asleep (waiting on a lock, a
// condition or a pipe) rather than running.
bool MainTaskSleeps() {
  const std::string stat = Slurp(base::Format("/proc/self/task/%d/stat", getpid()));
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Started again by the tests below: a run whose stop meets its main task
// reaching an end of its own ("fatal", "exit", "cleanups"), or whose
// clean-up hangs ("hang").
TEST(LiveStateChild, MeetsTheStop) {
  const std::string dir = base::Getenv(kChildDir), mode = base::Getenv(kChildMode);
  if (dir.empty() || mode.empty()) GTEST_SKIP() << "run by the tests of a stop";
  RunContext ctx;
  ctx.CatchStopSignals();
  ctx.AddCleanup([dir, mode] {
    (void)base::WriteFileAtomic(dir + "/cleanup-running", "yes");
    if (mode == "hang") {
      // Only a second signal ends this; the bound keeps a lost child from staying.
      std::this_thread::sleep_for(std::chrono::seconds(120));
      return;
    }
    // Done only once the main task has reached its end and waits there.
    testsupport::WaitUntil([&] { return base::FileExists(dir + "/main-ending"); }, std::chrono::seconds(60));
    testsupport::WaitUntil(MainTaskSleeps, std::chrono::seconds(60));
  });
  auto w = StartLiveState(ctx);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ready", w->path()));
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    ctx.ExitNow(3);
  }
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return base::FileExists(dir + "/cleanup-running"); }, std::chrono::seconds(120)));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/main-ending", "yes"));
  if (mode == "fatal") ctx.Fatal("late failure");
  if (mode == "cleanups") {
    ctx.RunCleanups();
    ctx.ExitNow(0);
  }
  ctx.ExitNow(1);
}

struct StopChild {
  std::string mode;
  TempDir dir;
  std::optional<base::Process> p;
  ~StopChild() {
    if (p && !p->TryWait()) p->Terminate(std::chrono::seconds(5));
  }
  void Start(const std::string& self, const std::string& test = "LiveStateChild.MeetsTheStop") {
    base::Command cmd;
    cmd.program = self;
    cmd.args = {"--gtest_filter=" + test};
    cmd.env = base::EnvironWith({{kChildDir, dir.path()}, {kChildMode, mode}, {"XDG_CONFIG_HOME", dir.Join("config")}});
    cmd.err = base::Stdio::Pipe();
    auto started = base::Process::Start(cmd);
    ASSERT_TRUE(started) << started.error().message();
    p.emplace(std::move(*started));
  }
  bool WaitFor(const std::string& name) {
    return testsupport::WaitUntil([&] { return base::FileExists(dir.Join(name)); }, std::chrono::seconds(60));
  }
  std::string Err() {
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = read(p->fd(base::Process::Stream::kErr), buf, sizeof buf)) > 0) err.append(buf, n);
    return err;
  }
};

// Started again by the test below: the live state and a driver's Boot make
// the run stop in order, in the mode's order ("live" or "driver" first, or
// "none" of them), then the writer is let go ("drop-live") or kept, and the
// run waits for a signal.
TEST(LiveStateChild, StopsInOrder) {
  const std::string dir = base::Getenv(kChildDir), mode = base::Getenv(kChildMode);
  if (dir.empty() || mode.empty()) GTEST_SKIP() << "run by TheLiveStateAndTheDriversShareTheStop";
  RunContext ctx;
  ctx.CatchStopSignals();
  std::shared_ptr<LiveStateWriter> live;
  if (mode.starts_with("live")) {
    live = StartLiveState(ctx);
    ctx.StopInOrder();
    ASSERT_NE(live, nullptr);
  } else if (mode.starts_with("driver")) {
    ctx.StopInOrder();
    live = StartLiveState(ctx);
    ASSERT_NE(live, nullptr);
  }
  const std::string path = live ? live->path() : "none";
  if (mode.ends_with("drop-live")) live.reset();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ready", path));
  // Only the signal ends this; the bound keeps a lost child from staying.
  std::this_thread::sleep_for(std::chrono::seconds(120));
  ctx.ExitNow(3);
}

TEST(LiveStateTest, TheLiveStateAndTheDriversShareTheStop) {
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  StopChild runs[] = {{"live,drop-live", {}, {}},
                      {"driver,drop-live", {}, {}},
                      {"live,keep", {}, {}},
                      {"driver,keep", {}, {}},
                      {"none", {}, {}}};
  for (auto& r : runs) ASSERT_NO_FATAL_FAILURE(r.Start(*self, "LiveStateChild.StopsInOrder"));
  for (auto& r : runs) {
    ASSERT_TRUE(r.WaitFor("ready")) << r.mode;
    if (r.mode != "none") {
      ASSERT_TRUE(base::FileExists(Slurp(r.dir.Join("ready")))) << r.mode;
    }
    ASSERT_TRUE(r.p->SignalProcess(SIGINT));
  }
  for (auto& r : runs) {
    auto st = r.p->WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(st) << r.mode << ": the signal did not end the run";
    const std::string err = r.Err();
    if (r.mode == "none") {
      // Nothing asked for an orderly stop: the signal ends the run its own way.
      EXPECT_EQ(st->signal, SIGINT) << st->ToString();
      EXPECT_EQ(err.find("brindlecast: stopped by"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(st->code, 130) << r.mode << " " << st->ToString();
    EXPECT_NE(err.find("brindlecast: stopped by interrupt\n"), std::string::npos) << r.mode << ": " << err;
    EXPECT_FALSE(base::FileExists(r.dir.Join("config/quenlor/live/desktop-drive.json"))) << r.mode;
  }
}

TEST(LiveStateTest, AStopEndsWith130WhateverTheMainTaskReachesMeanwhile) {
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  StopChild runs[] = {{"fatal", {}, {}}, {"exit", {}, {}}, {"cleanups", {}, {}}};
  for (auto& r : runs) ASSERT_NO_FATAL_FAILURE(r.Start(*self));
  for (auto& r : runs) {
    ASSERT_TRUE(r.WaitFor("ready")) << r.mode;
    ASSERT_TRUE(r.p->SignalProcess(SIGINT));
  }
  for (auto& r : runs) {
    auto st = r.p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 130) << r.mode << " " << st->ToString();
    EXPECT_TRUE(base::FileExists(r.dir.Join("main-ending"))) << r.mode;
    const std::string err = r.Err();
    EXPECT_NE(err.find("brindlecast: stopped by interrupt\n"), std::string::npos) << r.mode << ": " << err;
    EXPECT_EQ(err.find("late failure"), std::string::npos) << r.mode << ": " << err;
  }
}

TEST(LiveStateTest, ASecondSignalEndsARunWhoseCleanupHangs) {
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  const struct { int first, second; } signals[] = {{SIGTERM, SIGINT}, {SIGINT, SIGINT}, {SIGHUP, SIGTERM}};
  StopChild runs[] = {{"hang", {}, {}}, {"hang", {}, {}}, {"hang", {}, {}}};
  for (auto& r : runs) ASSERT_NO_FATAL_FAILURE(r.Start(*self));
  for (size_t i = 0; i < std::size(runs); ++i) {
    ASSERT_TRUE(runs[i].WaitFor("ready"));
    ASSERT_TRUE(runs[i].p->SignalProcess(signals[i].first));
  }
  for (size_t i = 0; i < std::size(runs); ++i) {
    ASSERT_TRUE(runs[i].WaitFor("cleanup-running"));
    ASSERT_TRUE(runs[i].p->SignalProcess(signals[i].second));
    auto st = runs[i].p->WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(st) << "the second signal did not end the run";
    EXPECT_EQ(st->signal, signals[i].second) << st->ToString();
  }
}

TEST(LiveStateTest, OnlyARunningBrindlecastIsNamedByAFile) {
  TempDir dir;
  // A brindlecast stand-in that just waits: Debian's sleep under that name.
  const std::string prog = dir.Join("bin/brindlecast");
  ASSERT_TRUE(base::MkdirAll(dir.Join("bin")));
  ASSERT_TRUE(brindlecast::Run(RunContext(), "cp", {"/usr/bin/sleep", prog}));
  base::Command cmd;
  cmd.program = prog;
  cmd.args = {"300"};
  auto driver = base::Process::Start(cmd);
  ASSERT_TRUE(driver) << driver.error().message();
  base::Command other;
  other.program = "true";
  auto gone = base::Process::Start(other);
  ASSERT_TRUE(gone);
  const int gone_pid = gone->pid();
  ASSERT_TRUE(gone->Wait());

  auto file_for = [&](const std::string& content) {
    const std::string p = dir.Join("desktop-drive.json");
    EXPECT_TRUE(base::WriteFileAtomic(p, content));
    return p;
  };
  EXPECT_EQ(LiveDriverPid(file_for(base::Format("{\"pid\":%d,\"app\":\"\"}", driver->pid()))), driver->pid());
  EXPECT_TRUE(IsBrindlecastProcess(driver->pid()));
  const std::string others[] = {
      base::Format("{\"pid\":%d}", getpid()),  // this test program
      base::Format("{\"pid\":%d}", gone_pid),  // ended
      "{\"pid\":0}",
      "{\"pid\":-1}",
      "{\"pid\":1}",
      "{\"pid\":1.5}",
      "{\"pid\":\"12\"}",
      "not json",
      "",
  };
  for (const auto& c : others) EXPECT_EQ(LiveDriverPid(file_for(c)), std::nullopt) << c;
  EXPECT_EQ(LiveDriverPid(dir.Join("none.json")), std::nullopt);
  driver->Terminate(std::chrono::seconds(5));
}

}  // namespace
}  // namespace quenlor::brindlecast
