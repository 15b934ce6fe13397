// The herdr stand-in as its users see it: raw JSON lines on its socket, real
// tmux panes behind it, and the stand-in program.
#include "testsupport/herdr_standin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "pkg/base/fd.h"
#include "pkg/base/process.h"
#include "pkg/base/unix_socket.h"
#include "testsupport/tempdir.h"

namespace quenlor::testsupport {
namespace {

using json = nlohmann::json;

// A raw client connection: request lines out, lines in.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto addr = base::UnixSocketAddress(path);
    if (!addr) return;
    fd_ = base::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) fd_ = base::Fd();
  }
  bool ok() const { return fd_.get() >= 0; }
  void Send(const std::string& id, const std::string& method, const json& params = json::object()) {
    std::string line = json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    ASSERT_EQ(::send(fd_.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // The next line within the limit; nullopt at the end of the stream or
  // when none comes.
  std::optional<json> Line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  base::Fd fd_;
  std::string buf_;
};

// One call on a connection of its own, as the agent makes them.
std::optional<json> Call(const std::string& sock, const std::string& method, const json& params = json::object()) {
  Client c(sock);
  if (!c.ok()) return std::nullopt;
  c.Send("rq", method, params);
  return c.Line();
}

class HerdrStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = std::shared_ptr<Tmux>(Tmux::Start());
    ASSERT_NE(tmux_, nullptr) << "tmux is not installed";
    herdr_ = HerdrStandin::Start({.socket = dir_.Join("herdr/herdr.sock"), .tmux = tmux_});
    ASSERT_NE(herdr_, nullptr);
    ws_ = herdr_->AddWorkspace("proj", dir_.path());
    tab_ = herdr_->AddTab(ws_, "main");
    agent_ = herdr_->AddPane(tab_, dir_.path(), "", "claude", "helper");
    plain_ = herdr_->AddPane(tab_, dir_.path(), "");
  }
  // The pane's screen as pane.read gives it, without escapes.
  std::string Read(const std::string& pane) {
    auto a = Call(herdr_->socket(), "pane.read",
                  {{"pane_id", pane}, {"source", "visible"}, {"format", "text"}, {"strip_ansi", true}});
    if (!a || !a->contains("result")) return "";
    return (*a)["result"]["read"]["text"].get<std::string>();
  }

  TempDir dir_;
  std::shared_ptr<Tmux> tmux_;
  std::unique_ptr<HerdrStandin> herdr_;
  std::string ws_, tab_, agent_, plain_;
};

TEST_F(HerdrStandinTest, SnapshotShowsTheLayout) {
  EXPECT_EQ(agent_, "w1:t1:p1");
  EXPECT_EQ(plain_, "w1:t1:p2");
  auto a = Call(herdr_->socket(), "session.snapshot");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], "rq");
  const json& snap = (*a)["result"]["snapshot"];
  ASSERT_EQ(snap["workspaces"].size(), 1u);
  EXPECT_EQ(snap["workspaces"][0]["label"], "proj");
  ASSERT_EQ(snap["tabs"].size(), 1u);
  EXPECT_EQ(snap["tabs"][0]["tab_id"], tab_);
  ASSERT_EQ(snap["panes"].size(), 2u);
  EXPECT_EQ(snap["panes"][0]["agent"], "claude");
  EXPECT_EQ(snap["panes"][0]["agent_status"], "idle");
  EXPECT_EQ(snap["panes"][1]["agent"], "");
  EXPECT_EQ(snap["panes"][0]["cwd"], dir_.path());
  ASSERT_EQ(snap["layouts"].size(), 1u);
  EXPECT_EQ(snap["layouts"][0]["panes"].size(), 2u);
  ASSERT_EQ(snap["agents"].size(), 1u);
  EXPECT_EQ(snap["agents"][0]["name"], "helper");
  EXPECT_EQ(herdr_->Snapshots(), 1);
  EXPECT_EQ(herdr_->Requests("session.snapshot").size(), 1u);
}

TEST_F(HerdrStandinTest, TextReachesTheRealPaneAndReadsBack) {
  auto a = Call(herdr_->socket(), "pane.send_text", {{"pane_id", plain_}, {"text", "echo sum-$((40+2))\n"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("error")) << a->dump();
  EXPECT_TRUE(WaitUntil([&] { return Read(plain_).find("sum-42") != std::string::npos; })) << Read(plain_);
  // Every row of the screen, blank ones too.
  std::string screen = Read(plain_);
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 23) << screen;

  // A carriage return enters the line too, as the mirror types it.
  a = Call(herdr_->socket(), "pane.send_text", {{"pane_id", plain_}, {"text", "echo cr-$((2+3))\r"}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(WaitUntil([&] { return Read(plain_).find("cr-5") != std::string::npos; })) << Read(plain_);

  // A prompt is typed and entered into the agent's pane.
  a = Call(herdr_->socket(), "agent.prompt", {{"target", agent_}, {"text", "echo prompt-$((1+1))"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("error")) << a->dump();
  EXPECT_TRUE(WaitUntil([&] { return Read(agent_).find("prompt-2") != std::string::npos; })) << Read(agent_);

  a = Call(herdr_->socket(), "pane.read", {{"pane_id", "w9:t9:p9"}, {"source", "visible"}, {"format", "text"}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], "not_found");
}

TEST_F(HerdrStandinTest, SubscriptionGetsStatusAndLayoutEvents) {
  Client sub(herdr_->socket());
  ASSERT_TRUE(sub.ok());
  sub.Send("sub", "events.subscribe",
           {{"subscriptions", json::array({{{"type", "pane.created"}},
                                           {{"type", "pane.closed"}},
                                           {{"type", "pane.agent_status_changed"}, {"pane_id", agent_}}})}});
  auto ans = sub.Line();
  ASSERT_TRUE(ans);
  EXPECT_EQ((*ans)["id"], "sub");
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  EXPECT_EQ(herdr_->SubscribedPanes(), std::vector<std::string>{agent_});

  herdr_->SetStatus(plain_, "working");  // not subscribed: no line
  herdr_->SetStatus(agent_, "blocked");
  auto ev = sub.Line();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "pane.agent_status_changed");
  EXPECT_EQ((*ev)["pane_id"], agent_);

  herdr_->SetTabLabel(tab_, "renamed");  // tab.renamed was not asked for
  std::string added = herdr_->AddPane(tab_, dir_.path(), "");
  ev = sub.Line();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "pane.created");
  EXPECT_EQ((*ev)["pane_id"], added);
  herdr_->RemovePane(added);
  ev = sub.Line();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "pane.closed");

  herdr_->Emit("events_lost");
  ev = sub.Line();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["event"], "events_lost");

  herdr_->DropSubscriptions();
  EXPECT_FALSE(sub.Line());
  EXPECT_TRUE(WaitUntil([&] { return herdr_->Subscriptions() == 0; }));
}

TEST_F(HerdrStandinTest, StopClosesEverything) {
  Client sub(herdr_->socket());
  sub.Send("sub", "events.subscribe", {{"subscriptions", json::array()}});
  ASSERT_TRUE(sub.Line());
  auto a = Call(herdr_->socket(), "server.stop");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("error"));
  EXPECT_TRUE(herdr_->Stopped());
  EXPECT_FALSE(sub.Line());  // the subscription ends with the server
  EXPECT_FALSE(std::filesystem::exists(herdr_->socket()));
  EXPECT_FALSE(Client(herdr_->socket()).ok());
}

TEST_F(HerdrStandinTest, HangingUpOnStopStillStops) {
  herdr_->Hangup("server.stop");
  EXPECT_FALSE(Call(herdr_->socket(), "server.stop"));
  EXPECT_TRUE(herdr_->Stopped());
  EXPECT_FALSE(std::filesystem::exists(herdr_->socket()));
}

TEST_F(HerdrStandinTest, SubscriberThatStopsReadingIsDropped) {
  Client sub(herdr_->socket());
  sub.Send("sub", "events.subscribe", {{"subscriptions", json::array()}});
  ASSERT_TRUE(herdr_->WaitSubscriptions(1));
  // Far more than a socket buffer holds, never read.
  for (int i = 0; i < 200 && herdr_->Subscriptions() > 0; i++)
    herdr_->Emit("pane.updated", {{"pad", std::string(65536, 'x')}});
  EXPECT_EQ(herdr_->Subscriptions(), 0);
  EXPECT_TRUE(Call(herdr_->socket(), "session.snapshot"));
}

TEST_F(HerdrStandinTest, InjectedFailures) {
  herdr_->Fail("session.snapshot", "internal", "broken", 1);
  auto a = Call(herdr_->socket(), "session.snapshot");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"], (json{{"code", "internal"}, {"message", "broken"}}));
  a = Call(herdr_->socket(), "session.snapshot");
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)["result"].contains("snapshot"));  // only once

  herdr_->Hangup("pane.read");
  EXPECT_FALSE(Call(herdr_->socket(), "pane.read", {{"pane_id", plain_}}));
  herdr_->Hangup("pane.read", false);

  herdr_->Script("tab.list", {R"({"id":"sub","result":{}})"});
  a = Call(herdr_->socket(), "tab.list", {{"workspace_id", ws_}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], "sub");

  herdr_->FailSubscribe("unsupported", "no events");
  Client sub(herdr_->socket());
  sub.Send("sub", "events.subscribe", {{"subscriptions", json::array()}});
  a = sub.Line();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["error"]["code"], "unsupported");
  EXPECT_EQ(herdr_->Subscriptions(), 0);
}

TEST_F(HerdrStandinTest, ManagementMethodsChangeTheLayout) {
  auto a = Call(herdr_->socket(), "workspace.create", {{"label", "mirror"}, {"cwd", dir_.path()}, {"focus", false}});
  ASSERT_TRUE(a && a->contains("result")) << (a ? a->dump() : "no answer");
  std::string ws = (*a)["result"]["workspace"]["workspace_id"];
  EXPECT_EQ((*a)["result"]["root_pane"]["workspace_id"], ws);
  a = Call(herdr_->socket(), "tab.create", {{"workspace_id", ws}, {"label", "t"}, {"cwd", dir_.path()}});
  ASSERT_TRUE(a && a->contains("result"));
  std::string tab = (*a)["result"]["root_pane"]["tab_id"];
  std::string root = (*a)["result"]["root_pane"]["pane_id"];
  a = Call(herdr_->socket(), "pane.split", {{"target_pane_id", root}, {"direction", "right"}, {"focus", false}});
  ASSERT_TRUE(a && a->contains("result"));
  EXPECT_EQ((*a)["result"]["pane"]["tab_id"], tab);
  a = Call(herdr_->socket(), "tab.list", {{"workspace_id", ws}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["tabs"].size(), 2u);
  a = Call(herdr_->socket(), "agent.start",
           {{"pane_id", root}, {"kind", "codex"}, {"name", "fixer"}, {"timeout_ms", 30000}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("error")) << a->dump();
  a = Call(herdr_->socket(), "agent.start", {{"pane_id", root}, {"kind", "codex"}, {"name", "again"}});
  EXPECT_EQ((*a)["error"]["code"], "agent_pane_busy");
  a = Call(herdr_->socket(), "agent.start", {{"pane_id", plain_}, {"kind", "nope"}, {"name", "x"}});
  EXPECT_EQ((*a)["error"]["code"], "unsupported_agent_kind");
  a = Call(herdr_->socket(), "agent.list");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["result"]["agents"].size(), 2u);
  a = Call(herdr_->socket(), "workspace.close", {{"workspace_id", ws}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("error"));
  a = Call(herdr_->socket(), "tab.list", {{"workspace_id", ws}});
  EXPECT_EQ((*a)["error"]["code"], "workspace_not_found");
  a = Call(herdr_->socket(), "session.snapshot");
  EXPECT_EQ((*a)["result"]["snapshot"]["panes"].size(), 2u);
}

TEST_F(HerdrStandinTest, ProcessInfoNamesTheForegroundProgram) {
  std::string tp = herdr_->TmuxPane(plain_);
  tmux_->SendText(tp, "sleep 37\n");
  json info;
  ASSERT_TRUE(WaitUntil([&] {
    auto a = Call(herdr_->socket(), "pane.process_info", {{"pane_id", plain_}});
    if (!a || !a->contains("result")) return false;
    info = (*a)["result"]["process_info"];
    return !info["foreground_processes"].empty() && info["foreground_processes"][0]["name"] == "sleep";
  })) << info.dump();
  const json& lead = info["foreground_processes"][0];
  EXPECT_EQ(info["shell_pid"].get<int>(), tmux_->ShellPid(tp));
  EXPECT_EQ(info["foreground_process_group_id"].get<int>(), lead["pid"].get<int>());
  EXPECT_EQ(lead["argv"], (json{"sleep", "37"}));
  EXPECT_EQ(lead["argv0"], "sleep");
  EXPECT_EQ(lead["cmdline"], "sleep 37");
}

base::Command Cmd(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
  base::Command c;
  c.program = program;
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}

TEST(HerdrStandinProgram, ServesASessionUntilStopped) {
  TempDir cfg;
  std::string herdr = StandinBin() + "/herdr";
  auto env = base::EnvironWith({{"HERDR_CONFIG_DIR", cfg.path()}});

  auto v = base::RunCapture(Cmd(herdr, {"-V"}, env), std::chrono::seconds(10));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->out, "herdr 0.4.1\n");

  auto server = base::Process::Start(Cmd(herdr, {"--session", "work", "server"}, env));
  ASSERT_TRUE(server) << server.error().message();
  std::string sock = cfg.Join("sessions/work/herdr.sock");
  ASSERT_TRUE(WaitUntil([&] { return Call(sock, "session.snapshot").has_value(); }));
  auto a = Call(sock, "server.stop");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->contains("error"));
  auto st = server->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << st->ToString();
  EXPECT_FALSE(std::filesystem::exists(sock));

  auto del = base::RunCapture(Cmd(herdr, {"session", "delete", "work"}, env), std::chrono::seconds(10));
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->status.ok()) << del->out;
  EXPECT_FALSE(std::filesystem::exists(cfg.Join("sessions/work")));
  del = base::RunCapture(Cmd(herdr, {"session", "delete", "work"}, env), std::chrono::seconds(10));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status.code, 1);
  EXPECT_FALSE(del->out.empty());
}

}  // namespace
}  // namespace quenlor::testsupport
