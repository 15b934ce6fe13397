#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/fake_sdk_test.h"
#include "agent/internal/emulator/input_internal.h"
#include "agent/internal/emulator/stream_port_test.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::emulator {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

// A stand-in for the idb client library: ClientManager opens a client for
// a udid, and the client's hid records every event it is given, one JSON
// line each, in the file IDB_STANDIN_LOG names.
const char kTypes[] = R"(import enum
from dataclasses import dataclass
from typing import Optional

class HIDDirection(enum.Enum):
    DOWN = 0
    UP = 1

@dataclass
class Point:
    x: float
    y: float

@dataclass
class HIDTouch:
    point: Point

@dataclass
class HIDPress:
    action: HIDTouch
    direction: HIDDirection

@dataclass
class HIDSwipe:
    start: Point
    end: Point
    delta: Optional[float]
    duration: float
)";
const char kManagement[] = R"(import contextlib
import json
import os
from idb.common.types import HIDPress, HIDSwipe

def record(entry):
    with open(os.environ["IDB_STANDIN_LOG"], "a") as f:
        f.write(json.dumps(entry) + "\n")

class Client:
    async def hid(self, events):
        async for e in events:
            if isinstance(e, HIDPress):
                record({"press": e.direction.name, "x": e.action.point.x, "y": e.action.point.y})
            elif isinstance(e, HIDSwipe):
                record({"swipe": [e.start.x, e.start.y, e.end.x, e.end.y], "delta": e.delta,
                        "duration": e.duration})

class ClientManager:
    def __init__(self, companion_path, logger):
        self.companion = companion_path

    @contextlib.asynccontextmanager
    async def from_udid(self, udid):
        record({"open": udid, "companion": self.companion})
        yield Client()
)";

// The stand-in package in a folder, to put on PYTHONPATH.
std::string WriteStandIn(const TempDir& dir) {
  dir.Write("idb/idb/__init__.py", "");
  dir.Write("idb/idb/common/__init__.py", "");
  dir.Write("idb/idb/common/types.py", kTypes);
  dir.Write("idb/idb/grpc/__init__.py", "");
  dir.Write("idb/idb/grpc/management.py", kManagement);
  return dir.Join("idb");
}

std::vector<nlohmann::json> Events(const std::string& log) {
  std::vector<nlohmann::json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJSON(line);
    if (j) out.push_back(*j);
  }
  return out;
}

nlohmann::json Press(const char* dir, double x, double y) { return {{"press", dir}, {"x", x}, {"y", y}}; }

// The relay script under python3, fed line by line.
class RelayScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto script = internal::WriteIdbHidScript(dir_.path());
    ASSERT_TRUE(script) << script.error().message();
    log_ = dir_.Join("events.log");
    base::Command cmd;
    cmd.program = "python3";
    cmd.args = {*script, "UDID-1", "/opt/companion"};
    cmd.env = std::vector<std::string>{"PATH=" + base::Getenv("PATH"), "PYTHONPATH=" + WriteStandIn(dir_),
                                       "IDB_STANDIN_LOG=" + log_};
    cmd.in = base::Stdio::Pipe();
    cmd.err = base::Stdio::Inherit();
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::make_unique<base::Process>(std::move(*p));
  }
  void TearDown() override {
    if (proc_) proc_->Terminate(1s);
  }
  void Send(std::string_view lines) { ASSERT_TRUE(base::WriteFull(proc_->fd(base::Process::Stream::kIn), lines)); }
  // Ends the input and waits for the relay to end by itself.
  void End() {
    proc_->CloseFd(base::Process::Stream::kIn);
    auto st = proc_->WaitFor(20s);
    ASSERT_TRUE(st) << "the relay did not end with its input";
    EXPECT_TRUE(st->ok()) << st->ToString();
  }
  bool AwaitEvents(size_t n) {
    return WaitUntil([&] { return Events(log_).size() >= n; }, 20s);
  }

  TempDir dir_;
  std::string log_;
  std::unique_ptr<base::Process> proc_;
};

TEST_F(RelayScriptTest, DownAndUpWithoutMoveIsOneTap) {
  Send("D 10 10\nU 10 10\n");
  End();
  auto ev = Events(log_);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (nlohmann::json{{"open", "UDID-1"}, {"companion", "/opt/companion"}}));
  EXPECT_EQ(ev[1], Press("DOWN", 10, 10));
  EXPECT_EQ(ev[2], Press("UP", 10, 10));
}

TEST_F(RelayScriptTest, MovesReadTogetherCollapseIntoOneSwipe) {
  Send("D 10 10\nM 20 20\nM 30 30\nU 40 40\n");
  End();
  auto ev = Events(log_);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]["swipe"], (nlohmann::json{10, 10, 40, 40}));
  EXPECT_TRUE(ev[1]["delta"].is_null());
  const double d = ev[1]["duration"].get<double>();
  EXPECT_GE(d, 0.016);
  EXPECT_LE(d, 0.12);
}

TEST_F(RelayScriptTest, DragIsAChainOfSwipesAndBadLinesAreSkipped) {
  Send("D 0 0\nM 5 5\n");
  ASSERT_TRUE(AwaitEvents(2));
  Send("garbage\nD 1\nM x y\nM 1 2 3\nU 9 9\n");
  ASSERT_TRUE(AwaitEvents(3));
  Send("T 3 4\n");
  End();
  auto ev = Events(log_);
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1]["swipe"], (nlohmann::json{0, 0, 5, 5}));
  EXPECT_EQ(ev[2]["swipe"], (nlohmann::json{5, 5, 9, 9}));
  EXPECT_EQ(ev[3], Press("DOWN", 3, 4));
  EXPECT_EQ(ev[4], Press("UP", 3, 4));
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The relay through the manager: an iOS entry whose start script boots a
// "simulator" (the test opens the stream port once the script has run),
// the fb-idb interpreter as a wrapper around python3 with the stand-in
// library, and fake idb and idb_companion on the search path.
class IosTouchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = &sdk_.dir();
    log_ = dir_->Join("events.log");
    pids_ = dir_->Join("relay-pids.txt");
    marker_ = dir_->Join("booted");
    const std::string standin = WriteStandIn(*dir_);
    Exec("bin/idb",
         "echo \"idb $*\" >> " + base::ShellQuote(dir_->Join("idb-calls.txt")) +
             "\necho '{\"name\":\"iPhone\",\"screen_dimensions\":{\"width\":1179,\"height\":2556,\"density\":3,"
             "\"width_points\":393,\"height_points\":852}}'");
    companion_ = Exec("bin/idb_companion", "exit 0");
    python_body_ = "echo $$ >> " + base::ShellQuote(pids_) + "\nPYTHONPATH=" + base::ShellQuote(standin) +
                   " IDB_STANDIN_LOG=" + base::ShellQuote(log_) + " exec python3 \"$@\"";
    path_ = std::make_unique<ScopedEnv>("PATH", dir_->Join("bin") + ":" + base::Getenv("PATH"));
    core::EmulatorEntry e;
    e.Name = "sim";
    e.Platform = "ios";
    e.StreamPort = port_.port();
    e.Start = "echo \"$QUENLOR_AVD\" > " + base::ShellQuote(marker_);
    entry_ = e;
    m_ = std::make_unique<Manager>(std::vector<core::EmulatorEntry>{e}, base::Logger());
  }
  std::string Exec(const std::string& rel, const std::string& body) {
    std::string p = dir_->Write(rel, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
  }
  void InstallPython() {
    Exec("home/.local/pipx/venvs/fb-idb/bin/python", python_body_);
    ASSERT_TRUE(base::FileExists(sdk_.home() + "/.local/pipx/venvs/fb-idb/bin/python"));
  }
  // Starts the entry for the udid: the port opens once the script ran.
  void Boot(const std::string& udid) {
    port_.Close();
    std::thread opener([&] {
      if (WaitUntil([&] { return base::FileExists(marker_); }, 60s)) {
        unlink(marker_.c_str());
        port_.Open();
      }
    });
    auto st = m_->Start("sim", udid);
    opener.join();
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(st->Running);
  }
  std::vector<pid_t> RelayPids() {
    std::vector<pid_t> out;
    std::ifstream in(pids_);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  testing::FakeSdk sdk_;
  const TempDir* dir_ = nullptr;
  std::string log_, pids_, marker_, companion_, python_body_;
  std::unique_ptr<ScopedEnv> path_;
  testing::StreamPort port_;
  core::EmulatorEntry entry_;
  std::unique_ptr<Manager> m_;
};

TEST_F(IosTouchTest, RelayStartsSwitchesAndEndsWithTheManager) {
  EXPECT_EQ(m_->InjectTouch("DOWN", 0.5, 0.5, 0).error().message(), "no emulator is running");
  Boot("UDID-A");
  // Without the fb-idb environment nothing starts.
  EXPECT_EQ(m_->InjectTouch("DOWN", 0.5, 0.5, 0).error().message(), "iOS touch needs fb-idb installed via pipx (idb)");
  EXPECT_TRUE(RelayPids().empty());
  InstallPython();

  ASSERT_TRUE(m_->InjectTouch("DOWN", 0.5, 0.5, 0));
  ASSERT_TRUE(m_->InjectTouch("UP", 0.5, 0.5, 0));
  ASSERT_TRUE(WaitUntil([&] { return Events(log_).size() >= 3; }, 20s));
  auto ev = Events(log_);
  EXPECT_EQ(ev[0], (nlohmann::json{{"open", "UDID-A"}, {"companion", companion_}}));
  EXPECT_EQ(ev[1], Press("DOWN", 197, 426));
  EXPECT_EQ(ev[2], Press("UP", 197, 426));
  ASSERT_EQ(RelayPids().size(), 1u);
  const pid_t first = RelayPids()[0];

  // Another simulator: the first relay is ended and reaped, a new one opens.
  Boot("UDID-B");
  ASSERT_TRUE(m_->InjectTouch("ACTION_UNSPECIFIED", 0.5, 0.5, 0));
  EXPECT_TRUE(Gone(first));
  ASSERT_TRUE(WaitUntil([&] { return Events(log_).size() >= 4; }, 20s));
  EXPECT_EQ(Events(log_)[3], (nlohmann::json{{"open", "UDID-B"}, {"companion", companion_}}));
  ASSERT_EQ(RelayPids().size(), 2u);
  const pid_t second = RelayPids()[1];
  EXPECT_FALSE(Gone(second));

  // A relay that died fails the next write (without a SIGPIPE), and the
  // touch after that starts a new one.
  ASSERT_EQ(kill(second, SIGKILL), 0);
  std::string err;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto st = m_->InjectTouch("MOVE", 0.5, 0.5, 0);
        if (!st) err = st.error().message();
        return !st;
      },
      20s));
  EXPECT_TRUE(base::HasPrefix(err, "ios hid write: ")) << err;
  EXPECT_TRUE(Gone(second));
  ASSERT_TRUE(m_->InjectTouch("DOWN", 0.5, 0.5, 0));
  ASSERT_TRUE(WaitUntil([&] { return RelayPids().size() == 3; }, 20s));
  const pid_t third = RelayPids()[2];

  // The point size was asked for once and kept.
  auto idb = base::ReadFile(dir_->Join("idb-calls.txt"));
  ASSERT_TRUE(idb);
  EXPECT_EQ(*idb, "idb describe --json --udid UDID-A\n");

  m_.reset();
  EXPECT_TRUE(Gone(third));
}

TEST_F(IosTouchTest, TouchDoesNotWaitForTheStartOfAnotherEmulator) {
  // A second entry whose start script runs until the test lets it end.
  testing::StreamPort other_port;
  core::EmulatorEntry other;
  other.Name = "other";
  other.Platform = "ios";
  other.StreamPort = other_port.port();
  const std::string started = dir_->Join("other-started"), release = dir_->Join("other-release");
  other.Start =
      "touch " + base::ShellQuote(started) + "; while [ ! -e " + base::ShellQuote(release) + " ]; do sleep 0.05; done";
  Options opts;
  opts.port_wait = 100ms;
  m_ = std::make_unique<Manager>(std::vector<core::EmulatorEntry>{entry_, other}, base::Logger(), opts);
  Boot("UDID-A");
  std::thread starter([&] { (void)m_->Start("other", "UDID-X"); });
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(started); }, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = m_->InjectTouch("DOWN", 0.5, 0.5, 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  dir_->Write("other-release", "");
  starter.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "emulator \"sim\" is being started or stopped");
  EXPECT_LT(took, 10s);
}

TEST_F(IosTouchTest, ScriptIsWrittenPrivatelyWithoutFollowingLinks) {
  TempDir folder;
  const std::string target = folder.Join("quenlor-idb-hid.py");
  const std::string victim = folder.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep"));
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  auto path = internal::WriteIdbHidScript(folder.path());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, target);
  EXPECT_EQ(*base::ReadFile(victim), "keep");
  EXPECT_EQ(*base::ReadFile(target), std::string(internal::IdbHidScript()));
  struct stat st {};
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadNames(folder.path()), (std::vector<std::string>{"quenlor-idb-hid.py", "victim"}));
}

}  // namespace
}  // namespace quenlor::emulator
