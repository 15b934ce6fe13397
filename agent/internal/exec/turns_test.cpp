#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/internal/exec/exec_channel_test.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "testsupport/tempdir.h"

namespace quenlor::exec {
namespace {

using namespace std::chrono_literals;
using testing::Read;
using testing::Seen;
using testing::StartMsg;
using testing::TestChannel;
using testsupport::WaitUntil;

/// A bridge that prints its session id, then each line it reads as JSON
/// text, so the framing of its standard input shows.
constexpr const char* kEchoBridge = R"(
process.stdout.write('session=' + process.env.QUENLOR_EXEC_SESSION + '\n');
let buf = '';
process.stdin.on('data', d => { buf += d; });
process.stdin.on('end', () => { process.stdout.write(JSON.stringify(buf) + '\n'); });
)";

struct Turns : ::testing::Test {
  Turns() {
    cfg.Enabled = true;
    cfg.sessions = &reg;
    cfg.BridgePath = dir.Write("bridge.mjs", kEchoBridge);
    cfg.PiAdapterPath = cfg.BridgePath;
  }
  /// Follows a session's standard output until it ends.
  std::string Follow(const std::string& id) {
    std::mutex mu;
    std::string out;
    std::atomic<bool> ended{false};
    auto stop = reg.Watch(id, [&](std::string_view p) { std::lock_guard l(mu); out += p; }, [&] { ended = true; });
    EXPECT_TRUE(stop);
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
    std::lock_guard l(mu);
    return out;
  }
  testsupport::TempDir dir;
  Sessions reg;
  Config cfg;
};

TEST_F(Turns, TheStartLineComesFirstWithOneLineFeed) {
  std::atomic<int> started{0};
  std::string hook_folder;
  std::mutex mu;
  reg.SetChatStartHook([&](const std::string& id, const std::string& folder) {
    std::lock_guard l(mu);
    hook_folder = id + "@" + folder;
    started++;
  });
  std::atomic<int> ended{0};
  reg.SetChatEndedHook([&](const std::string&) { ended++; });
  cfg.ResolveCwd = [](const std::string& c) -> base::Result<std::string> { return c; };
  ASSERT_TRUE(StartAutonomous(cfg, base::Logger(), "turn1", dir.path(), R"({"type":"start"})"));
  EXPECT_EQ(reg.ActiveChats(), std::make_pair(1, 1));
  ASSERT_TRUE(reg.WriteInput("turn1", R"({"type":"next"})"));
  ASSERT_TRUE(reg.CloseInput("turn1"));
  EXPECT_EQ(Follow("turn1"), "session=turn1\n\"{\\\"type\\\":\\\"start\\\"}\\n{\\\"type\\\":\\\"next\\\"}\\n\"\n");
  EXPECT_TRUE(WaitUntil([&] { return started == 1 && ended == 1; }));
  std::lock_guard l(mu);
  EXPECT_EQ(hook_folder, "turn1@" + dir.path());
}

TEST_F(Turns, StartRefusals) {
  ASSERT_TRUE(StartAutonomousPi(cfg, base::Logger(), "done", "", "{}"));
  ASSERT_TRUE(reg.CloseInput("done"));
  Follow("done");
  Config off = cfg;
  off.Enabled = false;
  Config no_bridge = cfg;
  no_bridge.BridgePath.clear();
  no_bridge.PiAdapterPath.clear();
  Sessions blocked_reg;
  blocked_reg.SetChatsBlocked("disk full");
  Config blocked = cfg;
  blocked.sessions = &blocked_reg;
  const std::string claude_off = "autonomous turns unavailable (Claude bridge disabled on this agent)";
  const std::string pi_off = "autonomous turns unavailable (Pi adapter disabled on this agent)";
  struct Case {
    const char* name;
    base::Status got;
    std::string want;
  } cases[] = {
      {"off", StartAutonomous(off, base::Logger(), "x", "", "{}"), claude_off},
      {"no bridge", StartAutonomous(no_bridge, base::Logger(), "x", "", "{}"), claude_off},
      {"pi off", StartAutonomousPi(off, base::Logger(), "x", "", "{}"), pi_off},
      {"pi missing", StartAutonomousPi(no_bridge, base::Logger(), "x", "", "{}"), pi_off},
      {"no id", StartAutonomous(cfg, base::Logger(), "", "", "{}"), "autonomous turn requires a session id"},
      {"blocked", StartAutonomous(blocked, base::Logger(), "x", "", "{}"), "disk full"},
      {"id taken", StartAutonomous(cfg, base::Logger(), "done", "", "{}"),
       "a session with this id is already running: done"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_FALSE(reg.SessionRunning("x"));
}

TEST_F(Turns, BlockedChatsStillLetAPhoneAttach) {
  ASSERT_TRUE(StartAutonomous(cfg, base::Logger(), "running", "", "{}"));
  reg.SetChatsBlocked("disk full");
  auto attach = std::make_shared<TestChannel>();
  Serve(attach, cfg, base::Logger());
  attach->Deliver(StartMsg({"@claude-bridge"}, "running", 0, true));
  Seen s = Read(*attach, [](const Seen& x) { return !x.batches.empty() || !x.errors.empty(); });
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.batches.size(), 1u);

  auto fresh = std::make_shared<TestChannel>();
  Serve(fresh, cfg, base::Logger());
  fresh->Deliver(StartMsg({"@claude-bridge"}, "new-chat"));
  Seen refused = testing::ReadRun(*fresh);
  EXPECT_EQ(refused.errors, std::vector<std::string>{"disk full"});
  auto plain = std::make_shared<TestChannel>();
  Serve(plain, cfg, base::Logger());
  plain->Deliver(StartMsg({"true"}));
  EXPECT_EQ(testing::ReadRun(*plain).exit, 0) << "a program that is not a chat was refused";

  EXPECT_EQ(reg.StopChats(), 1);
  EXPECT_TRUE(WaitUntil([&] { return !reg.SessionRunning("running"); }));
}

TEST_F(Turns, RunTask) {
  tasks::Tasks scripts;
  for (const auto& [name, script] : std::vector<std::pair<std::string, std::string>>{
           {"rt-ok", "echo out; echo err >&2; printf '%s' \"$TV\""},
           {"rt-fail", "exit 4"},
           {"rt-hang", "echo $$; exec sleep 1000"},
       }) {
    scripts.Register(name, [script](const tasks::Request&) {
      tasks::Plan p;
      p.Shell = script;
      p.Env = {"TV=task-env"};
      return p;
    });
  }
  auto run = [&](const std::string& name, RunTaskOptions opts, std::string* out) {
    opts.sessions = &reg;
    return RunTask(scripts, name, "", dir.path(), {}, [out](std::string_view p) { *out += p; }, opts);
  };
  std::string out;
  ASSERT_TRUE(run("rt-ok", {}, &out));
  EXPECT_EQ(out, "out\nerr\ntask-env");
  auto failed = run("rt-fail", {}, &out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 4");
  auto unknown = run("rt-none", {}, &out);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "this computer doesn't know the task \"rt-none\" \u2014 update the Quenlor desktop app");

  // The time limit and a cancel both kill the task's process.
  base::Stop stop;
  struct Case {
    const char* name;
    RunTaskOptions opts;
    bool cancel;
    std::string want;
  } cases[] = {
      {"time limit", {std::chrono::milliseconds(300), nullptr, nullptr}, false,
       "task rt-hang timed out after 300ms"},
      {"cancel", {std::chrono::minutes(30), &stop, nullptr}, true, "task rt-hang canceled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid_text;
    c.opts.sessions = &reg;
    auto st = RunTask(scripts, "rt-hang", "", dir.path(), {}, [&](std::string_view p) {
      pid_text += p;
      if (c.cancel && pid_text.find('\n') != std::string::npos) stop.Raise();
    }, c.opts);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    const int pid = std::atoi(pid_text.c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the task's process outlived the run";
  }

  reg.SetChatsBlocked("disk full");
  auto blocked = run("rt-ok", {}, &out);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "disk full");
}

}  // namespace
}  // namespace quenlor::exec
