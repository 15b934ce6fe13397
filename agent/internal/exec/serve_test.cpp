#include "agent/internal/exec/serve.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "agent/internal/exec/exec_channel_test.h"
#include "agent/internal/exec/sender.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::exec {
namespace {

using testing::InputMsg;
using testing::ReadRun;
using testing::Seen;
using testing::StartMsg;
using testing::TestChannel;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

std::string WriteScript(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

Seen RunOnce(Config cfg, std::vector<std::string> msgs) {
  auto ch = std::make_shared<TestChannel>();
  Serve(ch, std::move(cfg), base::Logger());
  for (auto& m : msgs) ch->Deliver(m);
  return ReadRun(*ch);
}

/// Whether the process is gone (or a zombie nobody reaped yet).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close_paren = stat->rfind(')');
  return close_paren != std::string::npos && stat->substr(close_paren + 2, 1) == "Z";
}

TEST(ExecServe, Refusals) {
  Sessions reg, blocked;
  blocked.SetChatsBlocked("disk full");
  auto scripts = std::make_shared<tasks::Tasks>();
  scripts->Register("t-refuse", [](const tasks::Request&) -> base::Result<tasks::Plan> {
    return base::Fail("t-refuse: no project here");
  });
  Config on;
  on.Enabled = true;
  on.sessions = &reg;
  Config noTasks = on;
  on.Tasks = scripts;
  Config off = on;
  off.Enabled = false;
  Config cwd = on;
  cwd.ResolveCwd = [](const std::string& c) -> base::Result<std::string> {
    return base::Fail("folder " + c + " is outside the projects");
  };
  Config bridge = on;
  bridge.sessions = &blocked;
  bridge.BridgePath = "/nonexistent/bridge.mjs";
  const std::string dash = " isn't available on this agent \u2014 update the desktop app";
  struct Case {
    const char* name;
    Config cfg;
    std::string msg;
    std::string want;
  } cases[] = {
      {"disabled", off, StartMsg({"true"}), "exec is disabled on this agent"},
      // An input that closes decodes as a start without argv.
      {"input first", on, InputMsg("", true), "invalid ExecStart"},
      {"garbage", on, std::string("\xff\xff\xff", 3), "invalid ExecStart"},
      {"empty argv", on, StartMsg({}), "invalid ExecStart"},
      {"claude", on, StartMsg({"@claude-bridge"}), "Claude chat" + dash},
      {"verify", on, StartMsg({"@quenlor-verify", "x"}), "quenlor-verify" + dash},
      {"seccheck", on, StartMsg({"@quenlor-seccheck"}), "quenlor-seccheck" + dash},
      {"pi", on, StartMsg({"@pi-adapter"}), "Pi chat" + dash},
      {"pi login", on, StartMsg({"@pi-login"}), "Pi sign-in" + dash},
      {"history", on, StartMsg({"@chat-history"}), "Chat restore" + dash},
      {"no task", on, StartMsg({"@quenlor-task"}), "which task? (no task name sent)"},
      {"task refuses", on, StartMsg({"@quenlor-task", "t-refuse"}), "t-refuse: no project here"},
      {"no task scripts", noTasks, StartMsg({"@quenlor-task", "hello"}), "task scripts aren't set up on this agent"},
      {"not found", on, StartMsg({"no-such-prog-x"}),
       "could not start no-such-prog-x: executable \"no-such-prog-x\" not found in PATH"},
      {"folder", cwd, StartMsg({"true"}, "", 0, false, "/etc"), "folder /etc is outside the projects"},
      {"chats blocked", bridge, StartMsg({"@claude-bridge"}), "disk full"},
      {"attach unknown", on, StartMsg({"true"}, "no-such-session", 0, true), "session is no longer running"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = RunOnce(c.cfg, {c.msg});
    EXPECT_EQ(s.errors, std::vector<std::string>{c.want});
    EXPECT_FALSE(s.exit);
    EXPECT_TRUE(s.closed);
  }
  EXPECT_FALSE(reg.SessionRunning("no-such-session")) << "a refused attach left a session behind";
}

TEST(ExecServe, RunsWhatWasAskedFor) {
  testsupport::TempDir dir;
  // Same-named impostors first on PATH: an absolute path must not find them.
  WriteScript(dir, "bin/env", "echo impostor");
  WriteScript(dir, "bin/tool", "echo impostor");
  const std::string tool = WriteScript(dir, "real/tool", "echo real \"$@\"");
  const std::string bridge = dir.Write("bridge.mjs", "console.log('bridge', process.argv.slice(2).join(','))");
  auto scripts = std::make_shared<tasks::Tasks>();
  scripts->Register("t-greet", [](const tasks::Request&) {
    tasks::Plan p;
    p.Shell = "echo \"$GREETING from $(pwd)\"";
    p.Env = {"GREETING=hi", "MARK=task"};
    return p;
  });
  Sessions reg;
  Config cfg;
  cfg.Tasks = scripts;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  cfg.ExtraEnv = {"PATH=" + dir.Join("bin") + ":/usr/bin:/bin", "path=lower", "MARK=1"};
  cfg.BridgePath = bridge;
  cfg.ResolveCwd = [&](const std::string&) -> base::Result<std::string> { return dir.Join("real"); };
  struct Case {
    const char* name;
    std::vector<std::string> msgs;
    std::string out;
    int exit;
  } cases[] = {
      {"absolute env", {StartMsg({"/usr/bin/env", "sh", "-c", "echo env-ran"})}, "env-ran\n", 0},
      {"absolute tool", {StartMsg({tool, "a"})}, "real a\n", 0},
      {"keys are exact", {StartMsg({"sh", "-c", "printf '%s|%s' \"$path\" \"$MARK\""})}, "lower|1", 0},
      {"bridge under node", {StartMsg({"@claude-bridge", "x", "y"})}, "bridge x,y\n", 0},
      {"task", {StartMsg({"@quenlor-task", "t-greet"})}, "hi from " + dir.Join("real") + "\n", 0},
      {"stdin", {StartMsg({"cat"}), InputMsg("he"), "\xff", InputMsg("llo", true)}, "hello", 0},
      {"exit code", {StartMsg({"sh", "-c", "exit 3"})}, "", 3},
      {"killed", {StartMsg({"sh", "-c", "kill -KILL $$"})}, "", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s = RunOnce(cfg, c.msgs);
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.exit, c.exit);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(std::count(s.seqs.begin(), s.seqs.end(), 0u), static_cast<long>(s.seqs.size()))
        << "ephemeral frames carry seq 0";
  }
}

TEST(ExecServe, HooksOfANewProcessOnly) {
  testsupport::TempDir dir;
  Sessions reg;
  std::atomic<int> spawns{0};
  std::vector<std::string> chat_folders;
  std::mutex mu;
  Config cfg;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  cfg.BridgePath = dir.Write("bridge.mjs", "process.stdin.resume()");
  cfg.ResolveCwd = [](const std::string& c) -> base::Result<std::string> { return c; };
  cfg.BeforeSpawn = [&] { spawns++; };
  cfg.OnChatStart = [&](const std::string& f) {
    std::lock_guard l(mu);
    chat_folders.push_back(f);
  };
  auto start = [&](std::vector<std::string> argv, bool attach_only) {
    auto ch = std::make_shared<TestChannel>();
    Serve(ch, cfg, base::Logger());
    ch->Deliver(StartMsg(std::move(argv), "hooked", 0, attach_only, dir.path()));
    Seen s = testing::Read(*ch, [](const Seen& x) { return !x.batches.empty() || !x.errors.empty(); });
    EXPECT_TRUE(s.errors.empty());
    return ch;
  };
  auto first = start({"@claude-bridge"}, false);
  auto again = start({"@claude-bridge"}, false);
  auto attach = start({"@claude-bridge"}, true);
  EXPECT_EQ(spawns, 1) << "BeforeSpawn ran for a start that reattached";
  {
    std::lock_guard l(mu);
    // The folder goes to the chat-start hook while any non-attach-only command is built.
    EXPECT_EQ(chat_folders, (std::vector<std::string>{dir.path(), dir.path()}));
  }
  EXPECT_EQ(reg.StopChats(), 1);
  EXPECT_TRUE(WaitUntil([&] { return !reg.SessionRunning("hooked"); }));
}

TEST(ExecServe, ClosingTheChannelKillsTheProcessGroup) {
  auto ch = std::make_shared<TestChannel>();
  Sessions reg;
  Config cfg;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  Serve(ch, cfg, base::Logger());
  ch->Deliver(StartMsg({"sh", "-c", "sleep 1000 & echo $$ $!; wait"}));
  Seen s = testing::Read(*ch, [](const Seen& s) { return s.out.find('\n') != std::string::npos; });
  pid_t sh = 0, sleeper = 0;
  ASSERT_EQ(std::sscanf(s.out.c_str(), "%d %d", &sh, &sleeper), 2) << s.out;
  EXPECT_FALSE(Gone(sh));
  ASSERT_TRUE(ch->Close());
  EXPECT_TRUE(WaitUntil([&] { return Gone(sh) && Gone(sleeper); }));
  EXPECT_FALSE(ch->Next(0ms)) << "something was sent after the close";
}

TEST(ExecServe, AClientThatDoesNotReadHoldsTheProcessBack) {
  // The transport refuses a message once 4 MiB wait in it. Without the hold
  // back, 16 MiB written while the client reads nothing would overflow it.
  auto ch = std::make_shared<TestChannel>("exec-slow", true, 4u << 20);
  Sessions reg;
  Config cfg;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  Serve(ch, cfg, base::Logger());
  ch->Deliver(StartMsg({"sh", "-c", "echo $$ >&2; exec head -c " + std::to_string(16u << 20) + " /dev/zero"}));
  Seen first = testing::Read(*ch, [](const Seen& s) { return s.err.find('\n') != std::string::npos; });
  const pid_t pid = std::atoi(first.err.c_str());
  ASSERT_GT(pid, 0);
  // The client reads nothing until the agent holds back with a full buffer
  // and the process is stuck on its full pipe, or the transport refused.
  ASSERT_TRUE(WaitUntil([&] {
    auto wchan = base::ReadFile("/proc/" + std::to_string(pid) + "/wchan");
    return ch->Refused() > 0 ||
           (ch->AskedWhenFull() && wchan && wchan->find("pipe_write") != std::string::npos);
  }));
  Seen s = ReadRun(*ch);
  EXPECT_EQ(ch->Refused(), 0);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(first.out.size() + s.out.size(), 16u << 20);
  EXPECT_EQ(s.exit, 0);
}

TEST(ExecServe, AFrameTheChannelRefusesEndsTheRunWithAnError) {
  auto ch = std::make_shared<TestChannel>();
  ch->FailSends(1);
  Sessions reg;
  Config cfg;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  Serve(ch, cfg, base::Logger());
  ch->Deliver(StartMsg({"sh", "-c", "echo $$; exec sleep 1000"}));
  Seen s = ReadRun(*ch);
  EXPECT_EQ(s.errors, std::vector<std::string>{"output could not be delivered: send refused"});
  EXPECT_TRUE(s.closed);
  EXPECT_FALSE(s.exit);
}

/// Exec channels of the real local client socket.
class LocalExec {
 public:
  explicit LocalExec(Config cfg) {
    peer::LocalHandlers h;
    h.route = [cfg](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>, base::Logger log) {
      if (ch->Label().starts_with("exec-")) return Serve(std::move(ch), cfg, log);
      (void)ch->Close();
    };
    peer::LocalOptions opts;
    // Output held for a client beyond this ends its connection: the
    // service's hold-back keeps a run far below it.
    opts.max_queued = 4u << 20;
    server_ = std::thread([this, h, opts] {
      EXPECT_TRUE(peer::ServeLocal(stop_, dir_.path(), peer::Deps{}, base::Logger(), h, opts));
    });
  }
  ~LocalExec() {
    if (client_) client_->Close();
    stop_.Raise();
    server_.join();
  }
  localclient::Client* Dial() {
    EXPECT_TRUE(WaitUntil([&] {
      auto c = localclient::Dial(dir_.path(), "exec test");
      if (!c) return false;
      client_ = std::move(*c);
      return true;
    }));
    return client_.get();
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  base::Stop stop_;
  std::thread server_;
  std::unique_ptr<localclient::Client> client_;
};

TEST(ExecServe, OutputArrivesWholeInPiecesOverTheLocalSocket) {
  Sessions reg;
  Config cfg;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  LocalExec local(cfg);
  auto* client = local.Dial();
  ASSERT_TRUE(client);
  for (size_t size : {size_t{20000}, size_t{24u << 20}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 16384) % 26);
    const std::string file = local.dir().Write("data-" + std::to_string(size), data);
    auto ch = client->Open("exec-" + std::to_string(size));
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->Send(StartMsg({"cat", file})));
    Seen s;
    while (auto m = (*ch)->Msgs.RecvFor(20s)) {
      v1::ExecFrame f;
      ASSERT_TRUE(f.ParseFromString(*m));
      s.Take(f);
      if (s.exit) break;
    }
    EXPECT_GE(s.output_frames, 2u);
    EXPECT_LE(s.largest_output, 16384u);
    EXPECT_EQ(s.out.size(), data.size());
    EXPECT_TRUE(s.out == data) << "bytes lost or out of order";
    EXPECT_EQ(s.exit, 0);
    EXPECT_FALSE(client->closed()) << "the connection was ended for holding too much output";
  }
}

}  // namespace
}  // namespace quenlor::exec
