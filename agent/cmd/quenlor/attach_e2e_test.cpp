// `attach` and `terminals` against a running agent program: the terminals
// are created and watched through the local client, and `attach` is driven
// in tmux panes as a person would drive it (keys in, screen out).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr auto kWait = 20s;

/// The agent's folder and configuration, made before the agent starts.
struct DaemonFiles {
  DaemonFiles() {
    config = dir.Write("config.toml",
                       "log_level = \"debug\"\ndevice_id = \"dev-attach\"\ndevice_token = \"tok\"\n"
                       "api_url = \"" + api.URL() + "\"\n");
  }
  testsupport::ClosedPort api;
  TempDir dir;
  std::string config;
};

/// The agent program running "run" on that configuration.
class Daemon : public DaemonFiles, public AgentProcess {
 public:
  Daemon() : AgentProcess({"--config", config, "run"}, {"PS1=$ "}) {
    EXPECT_TRUE(Saw("local client socket listening", kWait)) << err();
  }

  std::unique_ptr<localclient::Client> Client(const std::string& name) {
    auto c = localclient::Dial(dir.path(), name);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  /// `quenlor-agent --config <config> args...` as a shell command line.
  std::string Line(const std::string& args) const {
    return base::ShellQuote(QUENLOR_AGENT_BIN) + " --config " + base::ShellQuote(config) + " " + args;
  }
};

/// A tmux server of its own, its socket in a folder of its own (not in the
/// shared /tmp/tmux-<uid>); each session is one terminal app window.
class Tmux {
 public:
  Tmux() : socket_(dir_.Join("tmux")) {}
  ~Tmux() { (void)Run({"kill-server"}); }

  base::Result<std::string> Run(std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = "tmux";
    cmd.args = {"-S", socket_, "-f", "/dev/null"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = base::RunCapture(cmd, 10s);
    if (!out) return base::Fail(out.error());
    if (!out->status.ok()) return base::Fail("tmux " + args[0] + ": " + out->err);
    return out->out;
  }
  /// A window running the command line; the pane stays after it so that
  /// its last words and exit status can be read.
  void Start(const std::string& session, const std::string& line, int cols = 100, int rows = 30) {
    auto r = Run({"new-session", "-d", "-s", session, "-x", std::to_string(cols), "-y", std::to_string(rows),
                  line + "; echo EXIT=$?; sleep 600"});
    ASSERT_TRUE(r) << r.error().message();
  }
  /// Start, then wait until the attachment is up (it sets the window title).
  void Attach(const std::string& session, const std::string& line, int cols = 100, int rows = 30) {
    Start(session, line, cols, rows);
    EXPECT_TRUE(WaitUntil([&] { return Title(session) == "Quenlor terminal"; }, kWait)) << Screen(session);
  }
  std::string Screen(const std::string& session) {
    auto r = Run({"capture-pane", "-p", "-J", "-S", "-1000", "-t", Target(session)});
    return r ? *r : "";
  }
  bool WaitFor(const std::string& session, const std::string& text) {
    bool ok = WaitUntil([&] { return Screen(session).find(text) != std::string::npos; }, kWait);
    if (!ok) ADD_FAILURE() << "no " << base::Quote(text) << " in " << session << ":\n" << Screen(session);
    return ok;
  }
  void Type(const std::string& session, const std::string& text) {
    ASSERT_TRUE(Run({"send-keys", "-t", Target(session), "-l", text}));
    ASSERT_TRUE(Run({"send-keys", "-t", Target(session), "Enter"}));
  }
  void Key(const std::string& session, const std::string& key) {
    ASSERT_TRUE(Run({"send-keys", "-t", Target(session), key}));
  }
  std::string Title(const std::string& session) {
    auto r = Run({"display-message", "-p", "-t", Target(session), "#{pane_title}"});
    return r ? std::string(base::TrimSpace(*r)) : "";
  }

 private:
  // A bare name could also be read as a window of the current session.
  static std::string Target(const std::string& session) { return "=" + session + ":"; }
  TempDir dir_;
  std::string socket_;
};

base::Command Shell(const std::string& line) {
  base::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", line};
  return cmd;
}

v1::CtlResponse MustCall(localclient::Client& c, v1::CtlRequest req) {
  auto r = c.Call(std::move(req), 10s);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : v1::CtlResponse();
}

std::string CreateTerminal(localclient::Client& c, const std::string& command) {
  v1::CtlRequest req;
  req.mutable_terminal_create()->set_command(command);
  return MustCall(c, req).terminal_created().session_id();
}

std::optional<v1::TerminalSessionInfo> Info(localclient::Client& c, const std::string& id) {
  v1::CtlRequest req;
  req.mutable_terminal_list();
  v1::CtlResponse resp = MustCall(c, req);
  for (auto& s : resp.terminal_list_result().sessions())
    if (s.session_id() == id) return s;
  return std::nullopt;
}

/// Everything that arrived on a channel so far, read on a task.
class Collector {
 public:
  explicit Collector(std::shared_ptr<localclient::Channel> ch) : ch_(std::move(ch)) {
    t_ = std::thread([this] {
      while (auto m = ch_->Msgs.Recv()) {
        std::lock_guard l(mu_);
        got_ += *m;
      }
    });
  }
  ~Collector() {
    ch_->Close();
    ch_->Msgs.Close();
    t_.join();
  }
  bool Saw(const std::string& text) {
    return WaitUntil(
        [&] {
          std::lock_guard l(mu_);
          return got_.find(text) != std::string::npos;
        },
        kWait);
  }
  localclient::Channel& ch() { return *ch_; }

 private:
  std::shared_ptr<localclient::Channel> ch_;
  std::thread t_;
  std::mutex mu_;
  std::string got_;
};

/// Attaches through the client as a screen named client and takes its "term-" channel.
std::shared_ptr<localclient::Channel> AttachScreen(localclient::Client& c, const std::string& id,
                                                   const std::string& client, uint64_t* replayed = nullptr) {
  v1::CtlRequest req;
  req.mutable_terminal_attach()->set_session_id(id);
  req.mutable_terminal_attach()->set_client(client);
  auto r = c.Call(req, 20s);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return nullptr;
  EXPECT_EQ(r->terminal_attached().session_id(), id);
  if (replayed) *replayed = r->terminal_attached().replayed_bytes();
  auto ch = c.TakeOpened(10s);
  EXPECT_TRUE(ch);
  if (ch) {
    EXPECT_EQ(ch->Label, "term-" + id);
  }
  return ch;
}

TEST(AttachE2E, AttachInTmuxTypeResizeDetachAndComeBack) {
  Daemon agent;
  auto lc = agent.Client("test");
  ASSERT_TRUE(lc);
  std::string id = CreateTerminal(*lc, "sh");
  ASSERT_EQ(id.size(), 32u) << agent.err();

  Tmux tmux;
  tmux.Attach("a", agent.Line("attach " + id), 100, 30);
  tmux.Type("a", "echo one-$((40+2))");
  ASSERT_TRUE(tmux.WaitFor("a", "one-42"));
  EXPECT_EQ(tmux.Title("a"), "Quenlor terminal");
  auto info = Info(*lc, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attached_client(), "computer");
  EXPECT_EQ(info->cols(), 100u);
  EXPECT_EQ(info->rows(), 30u);

  // The window grows: the terminal follows.
  ASSERT_TRUE(tmux.Run({"resize-window", "-t", "a", "-x", "120", "-y", "40"}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto i = Info(*lc, id);
        return i && i->cols() == 120u && i->rows() == 40u;
      },
      kWait));
  tmux.Type("a", "stty size");
  ASSERT_TRUE(tmux.WaitFor("a", "40 120"));

  // A second screen (the desktop application's) sees the replay and types; both screens show it.
  uint64_t replayed = 0;
  auto desk = AttachScreen(*lc, id, "desktop", &replayed);
  ASSERT_TRUE(desk);
  EXPECT_GT(replayed, 0u);
  Collector deskOut(desk);
  ASSERT_TRUE(deskOut.Saw("one-42"));
  ASSERT_TRUE(desk->Send("echo two-$((1+1))\r"));
  ASSERT_TRUE(deskOut.Saw("two-2"));
  ASSERT_TRUE(tmux.WaitFor("a", "two-2"));
  EXPECT_EQ(Info(*lc, id)->attached_client(), "desktop");
  // The window says where the terminal is in use.
  EXPECT_TRUE(WaitUntil(
      [&] { return tmux.Title("a") == "Quenlor terminal \u00b7 in use in the Quenlor app (type here to take it back)"; },
      kWait))
      << tmux.Title("a");
  // Typing in the window takes control back.
  tmux.Type("a", "echo three-$((1+2))");
  ASSERT_TRUE(deskOut.Saw("three-3"));
  EXPECT_TRUE(WaitUntil([&] { return Info(*lc, id)->attached_client() == "computer"; }, kWait));
  EXPECT_TRUE(WaitUntil([&] { return tmux.Title("a") == "Quenlor terminal"; }, kWait)) << tmux.Title("a");

  // The program reports that it is busy: the status changes.
  tmux.Type("a", "printf '\\033]7501;state=busy\\007'");
  EXPECT_TRUE(WaitUntil([&] { return Info(*lc, id)->status() == "working"; }, kWait)) << Info(*lc, id)->status();

  // Search finds the recent lines.
  v1::CtlRequest search;
  search.mutable_terminal_search()->set_query("THREE-");
  auto hits = MustCall(*lc, search).terminal_search_result();
  ASSERT_GE(hits.hits_size(), 1);
  EXPECT_EQ(hits.hits(0).session_id(), id);

  // Ctrl-] leaves; the terminal keeps running.
  tmux.Key("a", "C-]");
  ASSERT_TRUE(
      tmux.WaitFor("a", "[Left the terminal; it keeps running. `quenlor-agent attach " + id + "` reopens it.]"));
  ASSERT_TRUE(tmux.WaitFor("a", "EXIT=0"));
  EXPECT_TRUE(Info(*lc, id));

  // `terminals` lists it; `attach` with a prefix opens it again with its scrollback.
  auto listed = base::RunCapture(Shell(agent.Line("terminals")), 20s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status.code, 0) << listed->err;
  EXPECT_NE(listed->out.find(" 1. "), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find(id + "  active "), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("  (open in the Quenlor app)"), std::string::npos) << listed->out;

  tmux.Attach("b", agent.Line("attach " + id.substr(0, 8)));
  ASSERT_TRUE(tmux.WaitFor("b", "one-42"));
  // Opening it in another window ends this one's view of it.
  tmux.Attach("c", agent.Line("attach 1"));
  ASSERT_TRUE(tmux.WaitFor("b", "[Opened in another window.]"));
  ASSERT_TRUE(tmux.WaitFor("b", "EXIT=0"));
  ASSERT_TRUE(tmux.WaitFor("c", "one-42"));

  // The terminal ends in the agent.
  tmux.Type("c", "exit");
  ASSERT_TRUE(tmux.WaitFor("c", "[The terminal ended.]"));
  ASSERT_TRUE(tmux.WaitFor("c", "EXIT=0"));
  ASSERT_TRUE(deskOut.Saw("exit"));
}

TEST(AttachE2E, AHangUpLeavesAsTheDetachKeyDoes) {
  Daemon agent;
  auto lc = agent.Client("test");
  ASSERT_TRUE(lc);
  std::string id = CreateTerminal(*lc, "sh");
  ASSERT_FALSE(id.empty()) << agent.err();

  // The window's program is the attach command itself, so its id can be signalled.
  std::string pidFile = agent.dir.Join("attach.pid");
  Tmux tmux;
  tmux.Attach("a", "sh -c " + base::ShellQuote("echo $$ > " + base::ShellQuote(pidFile) + "; exec " +
                                                 agent.Line("attach " + id)));
  auto pid = base::ParseInt(base::TrimSpace(base::ReadFile(pidFile).value_or("")));
  ASSERT_TRUE(pid && *pid > 0);
  tmux.Type("a", "echo before-$((2+3))");
  ASSERT_TRUE(tmux.WaitFor("a", "before-5"));

  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGHUP), 0);
  ASSERT_TRUE(
      tmux.WaitFor("a", "[Left the terminal; it keeps running. `quenlor-agent attach " + id + "` reopens it.]"));
  ASSERT_TRUE(tmux.WaitFor("a", "EXIT=0"));
  EXPECT_TRUE(Info(*lc, id));
  EXPECT_TRUE(agent.alive());
}

TEST(AttachE2E, NewTerminalsListsAndBadInput) {
  Daemon agent;
  Tmux tmux;
  // No terminal yet: `attach` opens one.
  tmux.Attach("a", agent.Line("attach"));
  tmux.Type("a", "echo fresh-$((6*7))");
  ASSERT_TRUE(tmux.WaitFor("a", "fresh-42"));
  auto lc = agent.Client("test");
  ASSERT_TRUE(lc);
  v1::CtlRequest list;
  list.mutable_terminal_list();
  auto sessions = MustCall(*lc, list).terminal_list_result();
  ASSERT_EQ(sessions.sessions_size(), 1);
  const std::string first = sessions.sessions(0).session_id();

  // `--new` always opens another; two terminals and no name ask which one.
  tmux.Attach("b", agent.Line("attach --new"));
  tmux.Type("b", "echo second-$((1+1))");
  ASSERT_TRUE(tmux.WaitFor("b", "second-2"));
  tmux.Start("c", agent.Line("attach"));
  ASSERT_TRUE(tmux.WaitFor("c", "Open which one? "));
  std::string screen = tmux.Screen("c");
  EXPECT_NE(screen.find(" 1. "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" 2. "), std::string::npos) << screen;
  tmux.Type("c", "7");
  ASSERT_TRUE(tmux.WaitFor("c", "quenlor: nothing picked"));
  ASSERT_TRUE(tmux.WaitFor("c", "EXIT=1"));

  tmux.Start("d", agent.Line("attach nosuch"));
  ASSERT_TRUE(tmux.WaitFor("d", "quenlor: no terminal \"nosuch\" (see `quenlor-agent terminals`)"));
  ASSERT_TRUE(tmux.WaitFor("d", "EXIT=1"));

  // Not in a terminal app.
  auto piped = base::RunCapture(Shell(agent.Line("attach </dev/null")), 20s);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->status.code, 1);
  EXPECT_EQ(piped->err, "quenlor: attach needs a terminal (run it in a terminal app)\n");

  // Unknown and just-ended terminals.
  v1::CtlRequest attach;
  attach.mutable_terminal_attach()->set_session_id("0123456789abcdef0123456789abcdef");
  auto r = lc->Call(attach, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "term: session not found");
  // The agent opened the channel and closed it again.
  auto opened = lc->TakeOpened(10s);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->Msgs.RecvFor(10s));
  EXPECT_TRUE(opened->Msgs.ended());

  std::string gone = CreateTerminal(*lc, "true");
  ASSERT_TRUE(WaitUntil([&] { return !Info(*lc, gone); }, kWait));
  attach.mutable_terminal_attach()->set_session_id(gone);
  r = lc->Call(attach, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "term: session not found");
  if (auto ch = lc->TakeOpened(10s)) ch->Close();

  // The others are unaffected.
  tmux.Type("a", "echo still-$((2+2))");
  ASSERT_TRUE(tmux.WaitFor("a", "still-4"));
  (void)first;

  // The agent stops with its terminals open: the window says so and ends normally.
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
  ASSERT_TRUE(tmux.WaitFor("a", "[Quenlor on this computer stopped.]"));
  ASSERT_TRUE(tmux.WaitFor("a", "EXIT=0"));
}

TEST(AttachE2E, AScreenThatStopsReadingHarmsNoOtherSession) {
  Daemon agent;
  auto lc = agent.Client("test");
  ASSERT_TRUE(lc);
  std::string noisy = CreateTerminal(*lc, "sh");
  std::string quiet = CreateTerminal(*lc, "sh");

  // A client whose screen of the noisy terminal is never read, beside one
  // that reads.
  auto stuck = agent.Client("stuck");
  ASSERT_TRUE(stuck);
  auto stuckScreen = AttachScreen(*stuck, noisy, "phone-stuck");
  ASSERT_TRUE(stuckScreen);
  auto reader = agent.Client("reader");
  ASSERT_TRUE(reader);
  auto readerScreen = AttachScreen(*reader, noisy, "desktop");
  ASSERT_TRUE(readerScreen);
  Collector readerOut(readerScreen);
  // 12 MB, more than a screen may fall behind, paced so that the reading
  // screen keeps up even on a slow, loaded machine while the stuck one cannot.
  ASSERT_TRUE(readerScreen->Send(
      "for i in $(seq 1 120); do yes flood-line | head -c 100000; sleep 0.02; done; echo flood-$((1+1))-done\r"));
  ASSERT_TRUE(readerOut.Saw("flood-2-done"));

  // Another terminal carries on, and so does the agent.
  Tmux tmux;
  tmux.Attach("quiet", agent.Line("attach " + quiet));
  tmux.Type("quiet", "echo calm-$((3*3))");
  ASSERT_TRUE(tmux.WaitFor("quiet", "calm-9"));
  v1::CtlRequest ping;
  ping.mutable_ping();
  EXPECT_TRUE(MustCall(*lc, ping).has_ok());

  // The stuck client goes; the noisy terminal is still there to attach to.
  stuck->Close();
  stuck.reset();
  tmux.Attach("noisy", agent.Line("attach " + noisy));
  tmux.Type("noisy", "echo after-$((5+5))");
  ASSERT_TRUE(tmux.WaitFor("noisy", "after-10"));
  EXPECT_TRUE(agent.alive());
  EXPECT_TRUE(MustCall(*lc, ping).has_ok());
}

}  // namespace
}  // namespace quenlor::cmd
