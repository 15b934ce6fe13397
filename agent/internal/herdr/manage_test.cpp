#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "agent/internal/herdr/fixture_test.h"

namespace quenlor::herdr {
namespace {

using nlohmann::json;

TEST(NameFor, CleansTheWantedName) {
  struct Case {
    std::string wanted;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"  My Agent!!  ", {}, "my-agent"},
      {"2nd", {}, "claude-2nd"},
      {"", {}, "claude"},
      {"", {"claude"}, "claude-2"},
      {"", {"claude", "claude-2", "claude-3"}, "claude-4"},
      {"Ünïcode", {}, "n-code"},
      {"___", {}, "claude"},
      {"reviewer", {"reviewer"}, "reviewer-2"},
      {std::string(40, 'x'), {}, std::string(28, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(NameFor(c.wanted, "claude", c.taken), c.want) << c.wanted;
  // A kind that makes no valid name falls back to "agent".
  EXPECT_EQ(NameFor("", "Big Kind", {}), "agent");
  EXPECT_EQ(NameFor("9", "", {"agent"}), "agent-2");
}

/// A watcher over the test's configuration folder (not running).
class ManageTest : public ::testing::Test {
 protected:
  std::shared_ptr<Watcher> watcher() {
    return std::make_shared<Watcher>(WatcherOptions{env_.dir(), base::Logger(), nullptr});
  }
  std::unique_ptr<testsupport::HerdrStandin> serve(const std::string& session = "") {
    return testsupport::HerdrStandin::Start({env_.socket(session), nullptr});
  }

  HerdrEnv env_;
  base::Stop stop_;
};

TEST_F(ManageTest, SessionNamesAreChecked) {
  auto w = watcher();
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{".hidden", false},
               {std::string(65, 'a'), false},
               {"9" + std::string(63, 'a'), true},
               {"work.v2_x-y", true},
               {"a/b", false},
               {"a b", false}};
  for (const auto& c : cases) {
    auto r = w->Socket(c.name);
    ASSERT_FALSE(r) << c.name;  // nothing runs
    EXPECT_EQ(r.error().message() == "that isn't a herdr session name", !c.valid) << c.name;
    if (!c.valid) {
      auto start = w->StartSession(stop_, c.name, "");
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().message(), "a session name is letters, numbers, dots, dashes and underscores");
      auto del = w->DeleteSession(stop_, c.name);
      ASSERT_FALSE(del);
      EXPECT_EQ(del.error().message(), "that isn't a herdr session name");
    }
  }
  auto del = w->DeleteSession(stop_, "");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "the default session can't be deleted");
}

TEST_F(ManageTest, SessionsAndSockets) {
  auto w = watcher();
  std::filesystem::create_directories(env_.dir() + "/sessions/b");
  std::filesystem::create_directories(env_.dir() + "/sessions/a");
  ASSERT_TRUE(base::WriteFileAtomic(env_.dir() + "/sessions/c", "not a session"));
  auto work = serve("b");
  ASSERT_NE(work, nullptr);

  auto list = w->Sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "");
  EXPECT_FALSE(list[0].Running);
  EXPECT_EQ(list[1].Name, "a");
  EXPECT_FALSE(list[1].Running);
  EXPECT_EQ(list[2].Name, "b");
  EXPECT_TRUE(list[2].Running);

  auto b = w->Socket("b");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, env_.socket("b"));
  auto missing = w->Socket("work");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "herdr isn't running (session work)");
  auto dflt = w->Socket("");
  ASSERT_FALSE(dflt);
  EXPECT_EQ(dflt.error().message(), "herdr isn't running");

  Watcher nowhere(WatcherOptions{"", base::Logger(), nullptr});
  auto none = nowhere.Sessions();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].Running);
  auto r = nowhere.Socket("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "herdr can't run on this computer");
}

TEST_F(ManageTest, StopSucceedsWhenNothingAnswers) {
  auto w = watcher();
  // Nothing runs: nothing to stop.
  EXPECT_TRUE(w->StopSession(stop_, "work"));

  // A socket left behind by a server that crashed refuses connections.
  std::string stale = env_.socket("stale");
  std::filesystem::create_directories(base::DirName(stale));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(stale));
  EXPECT_TRUE(w->StopSession(stop_, "stale"));

  // The server is there for the check and gone for the call.
  {
    std::filesystem::create_directories(base::DirName(env_.socket("crashing")));
    ListensOnce crashing(env_.socket("crashing"));
    ASSERT_TRUE(crashing.ok());
    auto st = w->StopSession(stop_, "crashing");
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(crashing.probed());
    EXPECT_FALSE(isEndpoint(env_.socket("crashing")));
  }

  // herdr closes the connection while stopping, without an answer.
  auto s = serve();
  ASSERT_NE(s, nullptr);
  s->Hangup("server.stop");
  std::thread gone([&] {
    // The server goes once it has hung up on the request.
    if (s->WaitRequest("server.stop")) s.reset();
  });
  auto stopped = w->StopSession(stop_, "");
  gone.join();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(isEndpoint(env_.socket()));
}

TEST_F(ManageTest, StopPassesOtherRefusalsOn) {
  auto w = watcher();
  auto s = serve();
  ASSERT_NE(s, nullptr);
  s->Fail("server.stop", "busy", "not now");
  auto r = w->StopSession(stop_, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "herdr: busy: not now");
}

/// Our children named name, running or ended without being waited for.
int children(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read around its ")".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) ++n;
  }
  return n;
}

TEST_F(ManageTest, StartStopAndDeleteThroughTheProgram) {
  auto w = watcher();
  base::Stop run;
  std::thread runner([&] { w->Run(run); });
  // However the test ends, the watcher stops and no server stays running.
  struct Cleanup {
    Watcher& w;
    base::Stop& run;
    std::thread& runner;
    ~Cleanup() {
      run.Raise();
      if (runner.joinable()) runner.join();
      (void)w.StopSession(base::Stop(), "work");
    }
  } cleanup{*w, run, runner};
  std::string folder = base::JoinPath(base::Getenv("HOME"), "project");
  std::filesystem::create_directories(folder);
  auto started = w->StartSession(stop_, "work", folder);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(w->Socket("work"));
  {
    // Followed at once, not at the next scan.
    std::lock_guard lock(w->state().mu);
    EXPECT_EQ(w->state().sessions.count(env_.socket("work")), 1u);
  }
  run.Raise();
  runner.join();
  // Starting it again finds it running.
  EXPECT_TRUE(w->StartSession(stop_, "work", folder));
  auto list = w->Sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].Running);

  ASSERT_TRUE(w->StopSession(stop_, "work"));
  EXPECT_FALSE(isEndpoint(env_.socket("work")));
  // The server ends and is waited for: no zombie stays behind.
  EXPECT_TRUE(WaitUntil([] { return children("herdr") == 0; }));
  ASSERT_TRUE(std::filesystem::exists(env_.dir() + "/sessions/work"));
  auto deleted = w->DeleteSession(stop_, "work");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(std::filesystem::exists(env_.dir() + "/sessions/work"));

  // The program's own refusal comes back with its words.
  auto again = w->DeleteSession(stop_, "work");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::HasPrefix(again.error().message(), "herdr: ")) << again.error().message();
  EXPECT_GT(again.error().message().size(), 7u);
}

TEST_F(ManageTest, StartWithoutTheProgram) {
  HerdrEnv bare(false);
  Watcher w(WatcherOptions{bare.dir(), base::Logger(), nullptr});
  if (Binary()) GTEST_SKIP() << "herdr is installed on this computer";
  auto r = w.StartSession(stop_, "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "herdr isn't installed on this computer");
  EXPECT_EQ(Version(stop_), "");
}

TEST_F(ManageTest, VersionOfTheProgram) { EXPECT_EQ(Version(stop_), "0.4.1"); }

/// A NewPane filled by f.
NewPane np(const std::function<void(NewPane&)>& f) {
  NewPane p;
  f(p);
  return p;
}

/// A running stand-in session for the socket operations.
class SocketOpsTest : public ManageTest {
 protected:
  void SetUp() override {
    herdr_ = serve();
    ASSERT_NE(herdr_, nullptr);
    std::string ws = herdr_->AddWorkspace("work", base::Getenv("HOME"));
    tab_ = herdr_->AddTab(ws, "main");
    pane_ = herdr_->AddPane(tab_, base::Getenv("HOME"), "");
  }
  json last(const std::string& method) {
    auto r = herdr_->Requests(method);
    return r.empty() ? json() : r.back()["params"];
  }

  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::string tab_, pane_;
};

TEST_F(SocketOpsTest, CallAddsFocusOnlyWhereItCreates) {
  auto sock = env_.socket();
  ASSERT_TRUE(Call(stop_, sock, "pane.split", json{{"target_pane_id", pane_}}.dump(), nullptr));
  EXPECT_EQ(last("pane.split"), (json{{"target_pane_id", pane_}, {"focus", false}}));
  ASSERT_TRUE(Call(stop_, sock, "pane.split", json{{"target_pane_id", pane_}, {"focus", true}}.dump(), nullptr));
  EXPECT_EQ(last("pane.split"), (json{{"target_pane_id", pane_}, {"focus", true}}));
  (void)Call(stop_, sock, "pane.close", json{{"pane_id", "w9:t9:p99"}}.dump(), nullptr);
  EXPECT_EQ(last("pane.close"), (json{{"pane_id", "w9:t9:p99"}}));
  // Absent params are an empty object.
  auto snap = Call(stop_, sock, "session.snapshot", "", nullptr);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(json::parse(*snap).contains("snapshot"));
  EXPECT_EQ(last("session.snapshot"), json::object());
}

TEST_F(SocketOpsTest, CallConvertsPaths) {
  auto sock = env_.socket();
  int conversions = 0;
  PathConverter convert = [&](const std::string& p) -> base::Result<std::string> {
    ++conversions;
    if (p == "~/bad") return base::Fail("that folder isn't here");
    return "/local" + p;
  };
  (void)Call(stop_, sock, "worktree.remove", json{{"path", ""}}.dump(), convert);
  EXPECT_EQ(last("worktree.remove"), (json{{"path", ""}}));
  EXPECT_EQ(conversions, 0);
  (void)Call(stop_, sock, "worktree.open", json{{"path", "/p"}, {"cwd", "/c"}}.dump(), convert);
  EXPECT_EQ(last("worktree.open"), (json{{"path", "/local/p"}, {"cwd", "/local/c"}, {"focus", false}}));

  size_t before = herdr_->Requests().size();
  auto bad = Call(stop_, sock, "worktree.create", json{{"cwd", "~/bad"}}.dump(), convert);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "that folder isn't here");
  EXPECT_EQ(herdr_->Requests().size(), before);
}

TEST_F(SocketOpsTest, CallRefusesOtherMethods) {
  size_t before = herdr_->Requests().size();
  for (std::string m : {"server.stop", "agent.start", "events.subscribe"}) {
    auto r = Call(stop_, env_.socket(), m, "{}", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "herdr: " + m + " can't be used from Quenlor");
  }
  EXPECT_EQ(herdr_->Requests().size(), before);
  EXPECT_EQ(CallMethods().size(), 37u);
}

TEST_F(SocketOpsTest, KindsPutAvailableOnesFirst) {
  herdr_->SetManifests({"alpha", "zeta", "claude", "", "zeta", "open_code"});
  herdr_->SetIntegrations(json::array({{{"target", "zeta"}, {"available", true}, {"state", "installed"}},
                                       {{"target", "alpha"}, {"available", false}, {"state", "missing"}},
                                       {{"target", "open_code"}, {"available", true}, {"state", "outdated"}}}));
  auto kinds = Kinds(stop_, env_.socket());
  ASSERT_TRUE(kinds) << kinds.error().message();
  std::vector<std::string> order;
  for (auto& k : *kinds) order.push_back(k.kind);
  // claude has no integration and no program on PATH here.
  EXPECT_EQ(order, (std::vector<std::string>{"open_code", "zeta", "alpha", "claude"}));
  EXPECT_EQ((*kinds)[1].Name, KindName("zeta"));
  EXPECT_EQ((*kinds)[1].Integration, "installed");
  EXPECT_TRUE((*kinds)[1].Available);
  EXPECT_EQ((*kinds)[3].Integration, "");

  // integration.list failing leaves no integrations; the program search decides.
  herdr_->Fail("integration.list", "internal", "broken");
  herdr_->SetManifests({"herdr", "alpha"});  // the stand-in program is on PATH as herdr
  kinds = Kinds(stop_, env_.socket());
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 2u);
  EXPECT_EQ((*kinds)[0].kind, "herdr");
  EXPECT_TRUE((*kinds)[0].Available);
  EXPECT_FALSE((*kinds)[1].Available);

  herdr_->Fail("server.agent_manifests", "internal", "no manifests");
  EXPECT_FALSE(Kinds(stop_, env_.socket()));
}

TEST_F(SocketOpsTest, StartAgentNamesAndMapsHerdrsCodes) {
  auto sock = env_.socket();
  herdr_->Fail("agent.start", "agent_not_ready", "starting", 1);
  auto name = StartAgent(stop_, sock, pane_, "claude", "", {});
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "claude");
  EXPECT_EQ(last("agent.start"),
            (json{{"pane_id", pane_}, {"kind", "claude"}, {"name", "claude"}, {"timeout_ms", 30000}}));

  struct Case {
    std::string code, want;
  } cases[] = {{"agent_pane_busy", "something is already running in that terminal"},
               {"unsupported_agent_kind", "herdr can't start that agent"},
               {"internal", "herdr: internal: it broke"}};
  for (const auto& c : cases) {
    herdr_->Fail("agent.start", c.code, "it broke", 1);
    auto r = StartAgent(stop_, sock, pane_, "claude", "Reviewer", {"--fast"});
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(last("agent.start")["args"], json::array({"--fast"}));
}

TEST_F(SocketOpsTest, CreateSplitsTabsAndWorkspaces) {
  auto sock = env_.socket();
  auto split = Create(stop_, sock, np([&](NewPane& p) {
                        p.Where = "split";
                        p.PaneID = pane_;
                        p.Direction = "up";
                        p.Label = "logs";
                      }));
  ASSERT_FALSE(split.err) << split.err->message();
  EXPECT_FALSE(split.ids.PaneID.empty());
  EXPECT_FALSE(split.ids.TabID.empty());
  EXPECT_EQ(last("pane.split")["direction"], "right");
  EXPECT_EQ(last("pane.split")["focus"], false);
  EXPECT_EQ(last("pane.rename"), (json{{"pane_id", split.ids.PaneID}, {"label", "logs"}}));

  auto down = Create(stop_, sock, np([&](NewPane& p) {
                       p.Where = "split";
                       p.PaneID = pane_;
                       p.Direction = "down";
                     }));
  ASSERT_FALSE(down.err);
  EXPECT_EQ(last("pane.split")["direction"], "down");

  auto tab = Create(stop_, sock, np([&](NewPane& p) {
                      p.Where = "tab";
                      p.WorkspaceID = split.ids.WorkspaceID;
                      p.Cwd = "/tmp";
                    }));
  ASSERT_FALSE(tab.err) << tab.err->message();
  EXPECT_EQ(last("tab.create"), (json{{"focus", false}, {"cwd", "/tmp"}, {"workspace_id", split.ids.WorkspaceID}}));

  herdr_->Fail("agent.start", "internal", "no agents today", 1);
  auto ws = Create(stop_, sock, np([&](NewPane& p) {
                     p.Where = "workspace";
                     p.Label = "new";
                     p.Agent = "claude";
                   }));
  ASSERT_TRUE(ws.err);
  EXPECT_EQ(ws.err->message(), "the terminal is open, but the agent didn't start: herdr: internal: no agents today");
  EXPECT_TRUE(IsAPIError(*ws.err));
  EXPECT_FALSE(ws.ids.PaneID.empty());
  EXPECT_EQ(last("agent.start")["pane_id"], ws.ids.PaneID);

  auto named = Create(stop_, sock, np([&](NewPane& p) {
                        p.Where = "workspace";
                        p.Agent = "claude";
                        p.AgentName = "Helper";
                      }));
  ASSERT_FALSE(named.err) << named.err->message();
  EXPECT_EQ(named.ids.AgentName, "helper");

  struct Case {
    NewPane p;
    std::string want;
  } refused[] = {{np([&](NewPane& p) { p.Where = "tab"; }), "which workspace?"},
                 {np([&](NewPane& p) { p.Where = "split"; }), "which terminal?"},
                 {np([&](NewPane& p) { p.Where = "window"; }), "new what?"}};
  for (const auto& c : refused) {
    auto r = Create(stop_, sock, c.p);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), c.want);
    EXPECT_TRUE(r.ids.PaneID.empty());
  }
}

}  // namespace
}  // namespace quenlor::herdr
