// Command and process sources through a started engine, with real child
// processes: periodic commands in their three modes and under their time
// limit, processes by id and by name, and supervised commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/internal/automations/sources_test.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using sourcetest::Budget;
using sourcetest::SourceTest;
using testsupport::WaitUntil;

const Time kNow = FromUnixMs(1767225600000);  // 2026-01-01T00:00:00Z

// A shell line that counts the runs in the file n of the working folder.
constexpr const char* kCount = "n=$(( $(cat n 2>/dev/null || echo 0) + 1 )); echo $n > n; ";

Source commandSource(const std::string& command, const std::string& cwd, const std::string& emitOn,
                     int64_t every = 60) {
  Source s;
  s.Type = "command";
  s.Command = command;
  s.Cwd = cwd;
  s.EmitOn = emitOn;
  s.EverySec = every;
  return s;
}

int64_t readPid(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  return base::ParseInt(base::TrimSpace(*text)).value_or(0);
}

struct Want {
  std::string summary, text, kind, output;
};

struct ModeCase {
  std::string name, emitOn, script;
  std::vector<Want> events;  // of three runs
};

class CommandModes : public SourceTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CommandModes, ThreeRunsGiveTheModesEvents) {
  const ModeCase& c = GetParam();
  Budget waits(2);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  testsupport::TempDir work;
  Deps deps;
  deps.Clk.now = [] { return kNow; };
  ASSERT_TRUE(Start({watcher("a_cmd", commandSource(kCount + c.script, work.path(), c.emitOn))}, deps));
  // Two pauses pass, the third holds: three runs were handled by then.
  ASSERT_TRUE(waits.WaitParked());
  EXPECT_EQ(waits.waits(), std::vector<std::chrono::nanoseconds>(3, 60s));
  auto runs = Runs("a_cmd");
  ASSERT_EQ(runs.size(), c.events.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(runs[i].Ev);
    EXPECT_EQ(runs[i].Ev->Summary, c.events[i].summary);
    EXPECT_EQ(runs[i].Ev->Text, c.events[i].text);
    EXPECT_EQ(runs[i].Ev->Kind, c.events[i].kind);
    EXPECT_EQ(runs[i].Ev->Source, "command");
    EXPECT_FALSE(runs[i].Ev->Untrusted);
    auto data = base::ParseJSON(runs[i].Ev->Data);
    ASSERT_TRUE(data) << runs[i].Ev->Data;
    EXPECT_TRUE((*data).contains("exitCode"));
    EXPECT_EQ((*data)["output"], c.events[i].output);
  }
  if (c.emitOn == "change") {
    const std::string last = std::string(5000, 'B') + " tail\n";
    EXPECT_EQ(Stored("a_cmd")->St.LastOutputHash, base::HexEncode(base::Sha256(last)));
  }
}

// The change runs print 5,000 bytes that differ only before the tail the
// event shows.
const std::string kTail4000 = "\u2026" + std::string(3995, 'B') + " tail";

INSTANTIATE_TEST_SUITE_P(
    Modes, CommandModes,
    ::testing::Values(
        ModeCase{"always", "always", "echo \"run $n\"; exit $((n - 1))",
                 {{"Watch a_cmd: exit 0", "run 1", "", "run 1"},
                  {"Watch a_cmd: exit 1", "run 2", "", "run 2"},
                  {"Watch a_cmd: exit 2", "run 3", "", "run 3"}}},
        ModeCase{"change", "change",
                 "if [ $n -lt 3 ]; then c=A; else c=B; fi; head -c 5000 /dev/zero | tr '\\0' $c; echo ' tail'",
                 {{"Watch a_cmd: output changed", kTail4000, "", kTail4000}}},
        ModeCase{"nonzero", "",
                 "if [ $n -eq 1 ]; then echo boom; exit 2; fi; echo fine",
                 {{"Watch a_cmd is down: exit 2 boom", "exit 2\nboom", "down", "boom"},
                  {"Watch a_cmd back up after 0s", "exit 0", "recovered", "fine"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SourceTest, ACommandOnTheDefaultIntervalKeepsItsPaceAcrossRestarts) {
  Budget waits(1);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  Deps deps;
  deps.Clk.now = [] { return kNow; };
  Automation a = watcher("a_paced", commandSource("true", "", "", 0));
  a.St.LastCheckAt = UnixMs(kNow - 100s);
  ASSERT_TRUE(Start({a}, deps));
  ASSERT_TRUE(waits.WaitParked());
  // What is left of 300 seconds since the last check, then the whole interval.
  EXPECT_EQ(waits.waits(), (std::vector<std::chrono::nanoseconds>{200s, 300s}));
  EXPECT_EQ(Stored("a_paced")->St.LastCheckAt, UnixMs(kNow));
  EXPECT_TRUE(Runs("a_paced").empty());  // up, as it was
}

TEST_F(SourceTest, ACommandPastItsTimeLimitEndsWithEverythingItStarted) {
  Budget waits(0);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  testsupport::TempDir work;
  // One second, which validation would refuse, written straight into the
  // file so that the limit (the interval) is short.
  Source src = commandSource("sleep 300 & echo $! > bg.pid; echo started; wait", work.path(), "nonzero", 1);
  ASSERT_TRUE(Start({watcher("a_slow", src)}));
  ASSERT_TRUE(waits.WaitParked());
  auto runs = Runs("a_slow");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Ev->Kind, "down");
  EXPECT_EQ(runs[0].Ev->Text, "timed out after 1s\nstarted");
  const int64_t bg = readPid(work.Join("bg.pid"));
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(bg); }, 10s)) << "the command's own child still runs";
  EXPECT_TRUE(Stored("a_slow")->St.Down);
}

TEST_F(SourceTest, ACommandsOutputIsKeptToItsFirstMiBAndTheChildNeverFailsToWrite) {
  Budget waits(0);
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) { return waits.Sleep(s, d); };
  ASSERT_TRUE(Start({watcher("a_loud", commandSource("head -c 1048576 /dev/zero | tr '\\0' a; "
                                                     "head -c 1048576 /dev/zero | tr '\\0' b",
                                                     "", "always"))}));
  ASSERT_TRUE(waits.WaitParked());
  auto runs = Runs("a_loud");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Ev->Summary, "Watch a_loud: exit 0");
  EXPECT_EQ(runs[0].Ev->Text, "\u2026" + std::string(4000, 'a'));
}

TEST_F(SourceTest, AProcessByIdIsReportedOnceWhenItEnds) {
  sleep = [](const base::Stop& s, std::chrono::nanoseconds d) { return !s.WaitFor(std::min<std::chrono::nanoseconds>(d, 20ms)); };
  base::Command live;
  live.program = "sleep";
  live.args = {"300"};
  auto p = base::Process::Start(live);
  ASSERT_TRUE(p) << p.error().message();
  base::Command done;
  done.program = "true";
  auto gone = base::Process::Start(done);
  ASSERT_TRUE(gone);
  const pid_t gonePid = gone->pid();
  ASSERT_TRUE(gone->Wait());

  Source byLive, byGone;
  byLive.Type = byGone.Type = "process";
  byLive.PID = p->pid();
  byGone.PID = gonePid;
  ASSERT_TRUE(Start({watcher("a_live", byLive), watcher("a_gone", byGone)}));
  ASSERT_TRUE(WaitRuns("a_gone", 1));
  auto runs = Runs("a_gone");
  EXPECT_EQ(runs[0].Ev->Summary, base::Format("Watch a_gone: process %d exited", gonePid));
  EXPECT_EQ(runs[0].Ev->Kind, "down");
  EXPECT_EQ(runs[0].Ev->Data, base::Format(R"({"pid":%d,"status":"down"})", gonePid));
  EXPECT_TRUE(Stored("a_gone")->St.Down);
  EXPECT_TRUE(Runs("a_live").empty());

  p->Terminate(2s);
  ASSERT_TRUE(WaitRuns("a_live", 1));
  EXPECT_EQ(Runs("a_live")[0].Ev->Summary, base::Format("Watch a_live: process %d exited", byLive.PID));
  // Many looks later, the ended one was still reported only once.
  EXPECT_EQ(Runs("a_gone").size(), 1u);
}

TEST_F(SourceTest, ProcessesByNameGoDownWhenNoneRunsAndComeBackCounted) {
  // Looks every 20 ms, except while the test holds the source in its pause.
  std::mutex mu;
  bool hold = false;
  int held = 0;
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) {
    for (;;) {
      if (s.WaitFor(std::min<std::chrono::nanoseconds>(d, 20ms))) return false;
      std::lock_guard lock(mu);
      if (!hold) return true;
      ++held;
    }
  };
  auto holding = [&](bool on) {
    std::lock_guard lock(mu);
    hold = on;
    held = 0;
  };
  auto isHeld = [&] {
    std::lock_guard lock(mu);
    return held > 0;
  };
  // A program of our own under a name nothing else on the machine has.
  testsupport::TempDir bin;
  auto rnd = base::RandomHex(4);
  ASSERT_TRUE(rnd);
  const std::string image = "qz" + *rnd + "nap";
  const std::string program = bin.Join(image);
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  std::string upper = image;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Source src;
  src.Type = "process";
  src.Name = upper + ".exe";  // the Windows form of the name matches too
  ASSERT_TRUE(Start({watcher("a_name", src)}));

  ASSERT_TRUE(WaitRuns("a_name", 1));
  EXPECT_EQ(Runs("a_name")[0].Ev->Summary,
            "Watch a_name is down: no process named " + base::Quote(src.Name) + " is running");

  // Both start while the source rests, so that its next look sees both.
  holding(true);
  ASSERT_TRUE(WaitUntil(isHeld, 20s));
  std::vector<base::Process> naps;
  for (int i = 0; i < 2; ++i) {
    base::Command c;
    c.program = program;
    c.args = {"300"};
    auto p = base::Process::Start(c);
    ASSERT_TRUE(p) << p.error().message();
    naps.push_back(std::move(*p));
  }
  holding(false);
  ASSERT_TRUE(WaitRuns("a_name", 2));
  auto back = Runs("a_name")[1];
  EXPECT_EQ(back.Ev->Kind, "recovered");
  EXPECT_EQ(back.Ev->Text, "2 running");
  EXPECT_TRUE(base::HasPrefix(back.Ev->Summary, "Watch a_name back up after ")) << back.Ev->Summary;

  for (auto& p : naps) p.Terminate(2s);
  ASSERT_TRUE(WaitRuns("a_name", 3));
  EXPECT_EQ(Runs("a_name")[2].Ev->Kind, "down");
}

TEST_F(SourceTest, ASupervisedCommandRestartsWithABackOffAndRecoversOnceItStaysUp) {
  testsupport::TempDir work;
  const std::string fifo = work.Join("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Three lives that end at once, one that lasts until the test lets it
  // end, then one that stays up with a child of its own.
  Source src;
  src.Type = "process";
  src.Restart = true;
  src.Cwd = work.path();
  src.Command = std::string(kCount) +
                "if [ $n -le 3 ]; then echo \"life $n\"; exit 1; fi\n"
                "if [ $n -eq 4 ]; then cat go > /dev/null; echo long; exit 1; fi\n"
                "sleep 300 & echo $! > bg.pid; wait";
  std::mutex mu;
  Time t = kNow;
  std::vector<std::chrono::nanoseconds> backoff;
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) {
    if (d == 10s) {  // the watch of one life: only the fifth is up long enough
      {
        std::lock_guard lock(mu);
        if (backoff.size() >= 4) return !s.Raised();
      }
      s.Wait();
      return false;
    }
    std::lock_guard lock(mu);
    backoff.push_back(d);
    return !s.Raised();
  };
  Deps deps;
  deps.Clk.now = [&] {
    std::lock_guard lock(mu);
    return t;
  };
  ASSERT_TRUE(Start({watcher("a_sup", src)}, deps));

  // The fourth life waits on the fifo; it "runs" for 61 seconds.
  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 20s));
  {
    std::lock_guard lock(mu);
    t += 61s;
  }
  ::close(fd);

  ASSERT_TRUE(WaitRuns("a_sup", 5));
  auto runs = Runs("a_sup");
  ASSERT_EQ(runs.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string said = i < 3 ? "life " + std::to_string(i + 1) : "long";
    EXPECT_EQ(runs[i].Ev->Kind, "down");
    EXPECT_EQ(runs[i].Ev->Text, "exited with code 1\n" + said);
    EXPECT_EQ(runs[i].Ev->Summary, "Watch a_sup is down: exited with code 1 " + said);
    auto data = base::ParseJSON(runs[i].Ev->Data);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["exitCode"], 1);
  }
  EXPECT_EQ(runs[4].Ev->Kind, "recovered");
  EXPECT_EQ(runs[4].Ev->Summary, "Watch a_sup back up after 0s");
  ASSERT_TRUE(base::HasPrefix(runs[4].Ev->Text, "running (pid ")) << runs[4].Ev->Text;
  {
    std::lock_guard lock(mu);
    // 1, 2, 4 after quick exits; 1 again after the life of 61 seconds.
    EXPECT_EQ(backoff, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 1s}));
  }

  // Turning the automation off ends the command and the child it started.
  const int64_t leader = base::ParseInt(runs[4].Ev->Text.substr(13, runs[4].Ev->Text.size() - 14)).value_or(0);
  int64_t bg = 0;
  ASSERT_TRUE(WaitUntil([&] { return (bg = readPid(work.Join("bg.pid"))) > 0; }, 20s));
  ASSERT_TRUE(procalive::Alive(bg));
  ASSERT_TRUE(engine_->store().Update([](File& f) -> base::Status {
    f.Automations[0].Enabled = false;
    return base::Ok();
  }));
  engine_->reconcile();
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(bg) && !procalive::Alive(leader); }, 10s));
}

TEST_F(SourceTest, ASupervisedCommandWithoutRestartReportsItsEndOnce) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> backoff;
  sleep = [&](const base::Stop& s, std::chrono::nanoseconds d) {
    if (d != 10s) {
      std::lock_guard lock(mu);
      backoff.push_back(d);
    }
    s.Wait();
    return false;
  };
  testsupport::TempDir work;
  Source once;
  once.Type = "process";
  once.Cwd = work.path();
  once.Command = std::string(kCount) + "echo bye; exit 3";
  Source nowhere = once;
  nowhere.Cwd = work.Join("missing");
  ASSERT_TRUE(Start({watcher("a_once", once), watcher("a_nowhere", nowhere)}));
  ASSERT_TRUE(WaitRuns("a_once", 1));
  ASSERT_TRUE(WaitRuns("a_nowhere", 1));
  auto ended = Runs("a_once")[0];
  EXPECT_EQ(ended.Ev->Text, "exited with code 3\nbye");
  EXPECT_EQ(ended.Ev->Data, R"({"detail":"exited with code 3\nbye","exitCode":3,"status":"down"})");
  auto failed = Runs("a_nowhere")[0];
  EXPECT_EQ(failed.Ev->Kind, "down");
  EXPECT_TRUE(base::HasPrefix(failed.Ev->Text, "can't start: chdir " + nowhere.Cwd)) << failed.Ev->Text;
  engine_->Close();
  EXPECT_EQ(Runs("a_once").size(), 1u);
  EXPECT_EQ(base::TrimSpace(*base::ReadFile(work.Join("n"))), "1");
  std::lock_guard lock(mu);
  EXPECT_TRUE(backoff.empty());
}

}  // namespace
}  // namespace quenlor::automations
