#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/internal/herdr/fixture_test.h"
#include "pkg/base/utf8.h"

namespace quenlor::herdr {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Terminal records as rows

TEST(CoreAgent, TerminalRecordsBecomeRows) {
  struct Case {
    const char* what;
    const char* terminal;
    std::string kind, status, program, label, workspace, cwd;
    bool guessed;
  };
  const std::vector<Case> cases = {
      {"reported claude", R"({"status": {"app": "claude-code", "state": "working"}, "argv": ["sh"]})", "claude",
       "working", "", "", "proj", "/home/u/proj", false},
      {"node running codex, guessed",
       R"({"status": null, "reported": false,
           "foreground": {"argv": ["node", "/usr/lib/node_modules/codex/bin/codex.js"], "cwd": "/home/u/proj/sub"}})",
       "codex", "", "node /usr/lib/node_modules/codex/bin/codex.js", "", "proj", "/home/u/proj/sub", true},
      {"an agent that reports itself is not guessed",
       R"({"reported": true, "foreground": {"argv": ["python", "-m", "aider"]}})", "aider", "", "python -m aider", "",
       "proj", "/home/u/proj", false},
      {"a shell in front shows no program; the terminal's own command names the kind",
       R"({"argv": ["zsh", "gemini"], "foreground": {"argv": ["-bash"], "cwd": ""}})", "gemini", "", "", "", "proj",
       "/home/u/proj", true},
      {"a Windows program path", R"({"foreground": {"argv": ["C:\\tools\\vim.exe", "notes.txt"]}})", "", "",
       "vim notes.txt", "", "proj", "/home/u/proj", false},
      {"an empty title label wins over the name", R"({"name": "main", "labels": {"quenlor.title": ""}})", "", "", "",
       "", "proj", "/home/u/proj", false},
      {"the name without a title label", R"({"name": "main", "labels": {"other": "x"}})", "", "", "", "main", "proj",
       "/home/u/proj", false},
      {"an error is blocked", R"({"status": {"app": "gemini-cli", "state": "error"}})", "gemini", "blocked", "", "",
       "proj", "/home/u/proj", false},
      {"an app herdr-core names unknown to us", R"({"status": {"app": "zed-agent", "state": "idle"}})", "zed-agent",
       "idle", "", "", "proj", "/home/u/proj", false},
      {"no folder", R"({"cwd": ""})", "", "", "", "", "herdr-core", "", false},
      {"the root folder", R"({"cwd": "/"})", "", "", "", "", "herdr-core", "/", false},
      {"a Windows folder with a trailing backslash", R"({"cwd": "C:\\Users\\u\\proj\\"})", "", "", "", "", "proj",
       "C:\\Users\\u\\proj\\", false},
      {"a folder cleaned first", R"({"cwd": "/home/u/proj/.."})", "", "", "", "", "u", "/home/u/proj/..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json t = {{"address", "t7"},
              {"cwd", "/home/u/proj"},
              {"state", "live"},
              {"title", "a title"},
              {"cols", 100},
              {"rows", 30},
              {"status", nullptr},
              {"reported", false},
              {"name", nullptr},
              {"argv", json::array()},
              {"labels", json::object()},
              {"foreground", nullptr},
              {"created_ms", 0}};
    t.update(json::parse(c.terminal));
    Agent a = coreAgent("work", "/run/hc.sock", t);
    EXPECT_EQ(a.Kind, c.kind);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Program, c.program);
    EXPECT_EQ(a.PaneLabel, c.label);
    EXPECT_EQ(a.Workspace, c.workspace);
    EXPECT_EQ(a.Cwd, c.cwd);
    EXPECT_EQ(a.guessed, c.guessed);
    EXPECT_EQ(a.ID, "herdr.hc~work.t7");
    EXPECT_EQ(a.WorkspaceID, "hc~work:" + t["cwd"].get<std::string>());
    EXPECT_EQ(a.WorkspaceCwd, t["cwd"].get<std::string>());
    EXPECT_EQ(a.Session, "work");
    EXPECT_EQ(a.Socket, "/run/hc.sock");
    EXPECT_EQ(a.PaneID, "t7");
    EXPECT_EQ(a.TerminalID, "t7");
    EXPECT_EQ(a.TabID, "t7");
    EXPECT_EQ(a.TermTitle, "a title");
    EXPECT_EQ(a.rect, (Rect{0, 0, 100, 30, 100, 30}));
    EXPECT_TRUE(a.Core);
    EXPECT_EQ(a.Seen, Clock::time_point{});
  }
}

TEST(CoreAgent, CreationTimeAndLongPrograms) {
  json t = {
      {"address", "t1"}, {"created_ms", 1700000000123}, {"foreground", {{"argv", {"less", std::string(130, 'x')}}}}};
  Agent a = coreAgent("default", "e", t);
  EXPECT_EQ(a.Seen, Clock::time_point(milliseconds(1700000000123)));
  EXPECT_EQ(base::RuneCount(a.Program), 120u);
  EXPECT_TRUE(base::HasSuffix(a.Program, "x…"));
  EXPECT_TRUE(base::HasPrefix(a.Program, "less xxx"));

  // A broken record gives a plain row, not a crash.
  Agent b = coreAgent("default", "e", json::parse(R"({"address": 3, "cols": "wide", "status": "working",
      "foreground": {"argv": "vim"}, "labels": ["quenlor.title"]})"));
  EXPECT_EQ(b.Kind, "");
  EXPECT_EQ(b.Status, "");
  EXPECT_EQ(b.Program, "");
  EXPECT_EQ(b.rect, Rect{});
}

TEST(CoreAgent, ScriptNamesAndProgramNames) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"node", "/x/codex.js"}, "codex"},
      {{"/usr/bin/node", "--inspect", "cli.js", "serve"}, "cli"},
      {{"python3", "-u", "-m", "aider"}, "aider"},
      {{"Python3.11", "tool.py"}, "tool"},
      {{"python", "ab.py.js"}, "ab"},
      {{"bun"}, "bun"},
      {{"ruby", "script.rb"}, "ruby"},  // not one of the interpreters that name a script here
      {{"bash", "claude"}, "claude"},
      {{"bash", "-c", "claude"}, "bash"},
      {{"-zsh"}, "zsh"},
      {{"Bash", "claude"}, "Bash"},  // shells are matched exactly
      {{"C:\\bin\\gemini.exe"}, "gemini"},
      {{"/opt/tool/GEMINI.EXE"}, "GEMINI.EXE"},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptName(c.argv), c.want) << base::Join(c.argv, ' ');

  EXPECT_TRUE(isInterpreter("NODE"));
  EXPECT_TRUE(isInterpreter("python3.12"));
  EXPECT_TRUE(isInterpreter("deno"));
  EXPECT_FALSE(isInterpreter("perl"));
  EXPECT_FALSE(isInterpreter("nodejs"));

  EXPECT_EQ(progName("C:\\Program Files\\a.exe"), "a");
  EXPECT_EQ(progName("-bash"), "bash");
  EXPECT_EQ(progName("/usr/bin/"), "bin");
  EXPECT_EQ(progName(""), "");
}

TEST(CoreAgent, Fnv1a) {
  EXPECT_EQ(fnv1a(""), 14695981039346656037ull);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a("foobar"), 0x85944171f73967e8ull);
}

// ---------------------------------------------------------------------------
// The status guess

TEST(CoreGuess, ScreensGiveStatuses) {
  struct Read {
    std::string screen;
    int at_ms;
    std::string raw;
    bool changed;
  };
  const std::string question = "Edit file.txt?\n\nDo you want to make this edit? (y/n)\n\n  ";
  const std::vector<std::pair<const char*, std::vector<Read>>> cases = {
      {"still screens stay idle", {{"a", 0, "idle", false}, {"a", 1000, "idle", false}, {"a", 9000, "idle", false}}},
      {"two changes in a row work, a still screen is done after 3 s, new activity works again",
       {{"a", 0, "idle", false},
        {"b", 1000, "idle", false},
        {"c", 2000, "working", true},
        {"c", 3000, "working", false},
        {"c", 4900, "working", false},
        {"c", 5000, "done", true},
        {"c", 6000, "done", false},
        {"d", 7000, "done", false},
        {"e", 8000, "working", true}}},
      {"one change after working keeps it working while active",
       {{"a", 0, "idle", false},
        {"b", 1000, "idle", false},
        {"c", 2000, "working", true},
        {"d", 3000, "working", false},
        {"d", 4000, "working", false},
        {"d", 6000, "done", true}}},
      {"a still question is blocked", {{question, 0, "blocked", true}, {question, 1000, "blocked", false}}},
      {"a question within 3 s of a change is not blocked, later it is",
       {{"a", 0, "idle", false},
        {question, 1000, "idle", false},
        {question, 3500, "idle", false},
        {question, 4000, "blocked", true}}},
      {"a blocked screen that goes still without a question is idle",
       {{question, 0, "blocked", true}, {"a", 1000, "idle", true}, {"a", 5000, "idle", false}}},
  };
  for (const auto& [what, reads] : cases) {
    SCOPED_TRACE(what);
    Watcher::State w;
    session s;
    s.core = true;
    auto t0 = Steady::now();
    for (size_t i = 0; i < reads.size(); i++) {
      SCOPED_TRACE("read " + std::to_string(i));
      EXPECT_EQ(guessFrom(w, s, "herdr.hc~default.t1", reads[i].screen, t0 + milliseconds(reads[i].at_ms)),
                reads[i].changed);
      EXPECT_EQ(s.guess["herdr.hc~default.t1"].raw, reads[i].raw);
    }
    EXPECT_EQ(s.guess["herdr.hc~default.t1"].reads, static_cast<int>(reads.size()));
  }
}

TEST(CoreGuess, OnlyTheLastSixLinesAsk) {
  Watcher::State w;
  session s;
  std::string screen = "Do you want to proceed? (y/n)\n1\n2\n3\n4\n5\n6\n\n\n";
  EXPECT_FALSE(guessFrom(w, s, "x", screen, Steady::now()));
  EXPECT_EQ(s.guess["x"].raw, "idle");
  screen = "Do you want to proceed? (y/n)\n1\n2\n3\n4\n5   \n \n";
  EXPECT_TRUE(guessFrom(w, s, "y", screen, Steady::now()));
  EXPECT_EQ(s.guess["y"].raw, "blocked");
}

// ---------------------------------------------------------------------------
// Session names, version and kinds

TEST(CoreManage, SessionNames) {
  EXPECT_EQ(coreSessionName("").value_or("?"), "default");
  for (std::string ok : std::vector<std::string>{"work", "a", "Work-2", "my.work_1", std::string(32, 'a')})
    EXPECT_EQ(coreSessionName(ok).value_or("?"), ok);
  for (std::string bad : std::vector<std::string>{"-work", ".hidden", "a b", "a/b", "ä", std::string(33, 'a')}) {
    auto r = coreSessionName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "a session name is up to 32 letters, numbers, dots, dashes and underscores");
  }
}

/// A folder for PATH holding one program of our own, a shell script.
std::string programFolder(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return dir.Join("bin");
}

TEST(CoreManage, Version) {
  base::Stop stop;
  {
    HerdrEnv env;
    EXPECT_EQ(CoreVersion(stop), "0.3.1");
  }
  {
    HerdrEnv env(false);
    EXPECT_EQ(CoreVersion(stop), "");
  }
  struct Case {
    const char* body;
    const char* want;
  };
  for (const Case& c : {Case{"echo 'hc 0.3.1'", "0.3.1"}, Case{"printf '  herdr-core  hc 1.0 \\n\\n'", "1.0"},
                        Case{"echo 'herdr-core 0.3.1'; exit 2", "?"}}) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv path("PATH", programFolder(dir, "herdr-core", c.body) + ":/usr/bin:/bin");
    EXPECT_EQ(CoreVersion(stop), c.want) << c.body;
  }
}

TEST(CoreManage, Kinds) {
  testsupport::TempDir dir;
  programFolder(dir, "aider", "exit 0");
  std::string bin = programFolder(dir, "goose", "exit 0");
  testsupport::ScopedEnv path("PATH", bin);
  std::vector<Kind> kinds = CoreKinds();
  std::vector<std::string> keys;
  for (const auto& k : kinds) keys.push_back(k.kind);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "cursor"), 0);
  ASSERT_EQ(keys.size(), kindKeys().size() - 1);
  // Available first, then by display name.
  EXPECT_EQ(keys[0], "aider");
  EXPECT_EQ(keys[1], "goose");
  EXPECT_TRUE(kinds[0].Available && kinds[1].Available);
  for (size_t i = 2; i < kinds.size(); i++) {
    EXPECT_FALSE(kinds[i].Available) << kinds[i].kind;
    if (i > 2) {
      EXPECT_LE(kinds[i - 1].Name, kinds[i].Name);
    }
  }
  auto cursor = std::find_if(kinds.begin(), kinds.end(), [](const Kind& k) { return k.kind == "cursor-agent"; });
  ASSERT_NE(cursor, kinds.end());
  EXPECT_EQ(cursor->Name, "Cursor");
  EXPECT_EQ(cursor->Integration, "");
}

// ---------------------------------------------------------------------------
// Sessions through the stand-ins

/// A user name for the socket names, herdr-core's folders, and a watcher
/// (not running) over them.
class CoreSessionsTest : public ::testing::Test {
 protected:
  CoreSessionsTest()
      : user_("USER", "Tester"),
        runtime_(base::JoinPath(base::Getenv("XDG_RUNTIME_DIR"), "herdr-core")),
        state_(base::JoinPath(base::Getenv("HOME"), "hc-state-" + std::to_string(++count()))),
        w_(std::make_shared<Watcher>(WatcherOptions{})) {
    fs::create_directories(runtime_);
    w_->WatchCore(state_, {runtime_});
  }
  std::string socket(const std::string& session) const {
    return base::JoinPath(runtime_, "herdr-core-tester-" + session + ".sock");
  }
  std::vector<std::pair<std::string, bool>> sessions() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& s : w_->CoreSessions()) out.emplace_back(s.Name, s.Running);
    return out;
  }
  static int& count() {
    static int n = 0;
    return n;
  }

  testsupport::ScopedEnv user_;
  std::string runtime_, state_;
  std::shared_ptr<Watcher> w_;
  base::Stop stop_;
};

TEST_F(CoreSessionsTest, ListsDefaultRunningAndStateFolders) {
  using Row = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(sessions(), (Row{{"default", false}}));

  fs::create_directories(base::JoinPath(state_, "work"));
  fs::create_directories(base::JoinPath(state_, ".cache"));
  fs::create_directories(base::JoinPath(state_, std::string(40, 'z')));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(state_, "notes"), "x"));
  auto beta = testsupport::CoreStandin::Start({socket("beta"), nullptr});
  ASSERT_TRUE(beta);
  EXPECT_EQ(sessions(), (Row{{"default", false}, {"beta", true}, {"work", false}, {std::string(40, 'z'), false}}));

  // A 33-character session may be listed but is not managed.
  using Op = base::Status (Watcher::*)(const base::Stop&, const std::string&);
  for (Op op : {&Watcher::StartCoreSession, &Watcher::StopCoreSession, &Watcher::DeleteCoreSession}) {
    auto st = ((*w_).*op)(stop_, std::string(40, 'z'));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "a session name is up to 32 letters, numbers, dots, dashes and underscores");
  }
  EXPECT_TRUE(fs::exists(base::JoinPath(state_, std::string(40, 'z'))));
}

// The folders may change (WatchCore) while sessions are listed or managed.
TEST_F(CoreSessionsTest, FoldersChangeWhileSessionsAreRead) {
  const std::string other = base::JoinPath(base::Getenv("HOME"), "hc-other-runtime");
  fs::create_directories(other);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 2) {
        w_->WatchCore(state_, {runtime_});
      } else {
        w_->WatchCore(state_ + "-" + std::string(40, 'x'), {other, runtime_, other + "/" + std::string(40, 'y')});
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    EXPECT_FALSE(w_->CoreSessions().empty());
    EXPECT_TRUE(w_->StopCoreSession(stop_, "idle"));
    EXPECT_TRUE(w_->DeleteCoreSession(stop_, "idle"));
  }
  done = true;
  changer.join();
}

TEST_F(CoreSessionsTest, StartStopDeleteThroughTheProgram) {
  HerdrEnv env;
  fs::create_directories(base::JoinPath(state_, "work"));
  // However the test ends, no server stays running.
  struct Cleanup {
    Watcher& w;
    ~Cleanup() { (void)w.StopCoreSession(base::Stop(), "work"); }
  } cleanup{*w_};
  ASSERT_TRUE(w_->StartCoreSession(stop_, "work"));
  EXPECT_TRUE(isEndpoint(socket("work")));
  EXPECT_EQ(w_->CoreSocket("work").value_or(""), socket("work"));

  auto st = w_->DeleteCoreSession(stop_, "work");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(isEndpoint(socket("work")));
  EXPECT_FALSE(fs::exists(base::JoinPath(state_, "work")));
  EXPECT_FALSE(w_->CoreSocket("work"));

  // Stopping or deleting what does not run succeeds; the default stays.
  EXPECT_TRUE(w_->StopCoreSession(stop_, "work"));
  EXPECT_TRUE(w_->DeleteCoreSession(stop_, "work"));
  for (const char* name : {"", "default"}) {
    auto del = w_->DeleteCoreSession(stop_, name);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message(), "the default session can't be deleted");
  }
}

TEST_F(CoreSessionsTest, StartOfARunningSessionRunsNothing) {
  HerdrEnv env(false);  // no program to run
  auto running = testsupport::CoreStandin::Start({socket("default"), nullptr});
  ASSERT_TRUE(running);
  EXPECT_TRUE(w_->StartCoreSession(stop_, ""));
  auto other = w_->StartCoreSession(stop_, "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "herdr-core isn't installed on this computer");
}

TEST_F(CoreSessionsTest, StopSucceedsWhenTheServerHangsUp) {
  auto server = testsupport::CoreStandin::Start({socket("hang"), nullptr});
  ASSERT_TRUE(server);
  server->Hangup("server.stop");
  // The server goes away after hanging up, as one that stops does.
  std::thread gone([&] {
    server->WaitRequest("server.stop");
    server.reset();
  });
  auto st = w_->StopCoreSession(stop_, "hang");
  gone.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(isEndpoint(socket("hang")));
}

TEST_F(CoreSessionsTest, StaleSocketIsStopped) {
  // A crashed server leaves its socket behind: nobody listens on it.
  std::string path = socket("stale");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
  fs::create_directories(base::JoinPath(state_, "stale"));

  EXPECT_TRUE(w_->StopCoreSession(stop_, "stale"));
  auto st = w_->DeleteCoreSession(stop_, "stale");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(base::JoinPath(state_, "stale")));
  fs::remove(path);

  // The server is there for the check and gone for the call.
  {
    ListensOnce crashing(socket("crashing"));
    ASSERT_TRUE(crashing.ok());
    auto stopped = w_->StopCoreSession(stop_, "crashing");
    EXPECT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(crashing.probed());
    EXPECT_FALSE(isEndpoint(socket("crashing")));
  }
  fs::remove(socket("crashing"));
}

TEST_F(CoreSessionsTest, StopFailureIsReturned) {
  auto server = testsupport::CoreStandin::Start({socket("stubborn"), nullptr});
  ASSERT_TRUE(server);
  server->Fail("server.stop", "not now");
  auto st = w_->StopCoreSession(stop_, "stubborn");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "herdr-core: not now");
  auto del = w_->DeleteCoreSession(stop_, "stubborn");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "herdr-core: not now");
}

// ---------------------------------------------------------------------------
// The watcher following a herdr-core session

/// A running watcher over one in-process herdr-core session.
class CoreWatchTest : public CoreSessionsTest {
 protected:
  void SetUp() override {
    core_ = testsupport::CoreStandin::Start({socket("live"), nullptr});
    ASSERT_TRUE(core_);
  }
  void Run() {
    run_ = std::thread([this] { w_->Run(stop_); });
  }
  void TearDown() override {
    stop_.Raise();
    if (run_.joinable()) run_.join();
  }
  std::optional<Agent> row(const std::string& address) const { return w_->Get("herdr.hc~live." + address); }
  /// The guesses the session keeps.
  std::vector<std::string> guesses() const {
    std::lock_guard lock(w_->state().mu);
    std::vector<std::string> out;
    for (const auto& [key, s] : w_->state().sessions)
      if (s->core)
        for (const auto& [id, g] : s->guess) out.push_back(id);
    return out;
  }

  std::unique_ptr<testsupport::CoreStandin> core_;
  std::thread run_;
};

TEST_F(CoreWatchTest, LiveTerminalsBecomeRowsAndEventsRefresh) {
  testsupport::TempDir dir;
  std::string plain = core_->AddTerminal(dir.path(), {});
  std::string hidden = core_->AddTerminal(dir.path(), {});
  std::string dead = core_->AddTerminal(dir.path(), {});
  core_->SetField(dead, "state", "exited");
  core_->SetStatus(plain, {{"app", "claude-code"}, {"state", "working"}});
  w_->Hide([&](const std::string& socket, const std::string& id) {
    return socket == this->socket("live") && id == "herdr.hc~live." + hidden;
  });
  Run();
  ASSERT_TRUE(WaitUntil([&] { return row(plain).has_value(); }));
  EXPECT_EQ(row(plain)->Kind, "claude");
  EXPECT_EQ(row(plain)->Status, "working");
  EXPECT_TRUE(row(plain)->Core);
  EXPECT_EQ(row(plain)->Workspace, base::PathBase(dir.path()));
  EXPECT_FALSE(row(hidden));
  EXPECT_FALSE(row(dead));
  ASSERT_TRUE(core_->WaitSubscriptions(1));

  // A change herdr-core tells of reaches the table.
  std::string later = core_->AddTerminal(dir.path(), {});
  core_->Notify("terminal.created");
  ASSERT_TRUE(WaitUntil([&] { return row(later).has_value(); }));
  core_->RemoveTerminal(plain);
  core_->Notify("terminal.exited");
  ASSERT_TRUE(WaitUntil([&] { return !row(plain).has_value(); }));
}

TEST_F(CoreWatchTest, GuessedStatusFollowsTheScreenAndGoesWithItsAgent) {
  testsupport::TempDir dir;
  std::string agent = core_->AddTerminal(dir.path(), {});
  // herdr-core does not know this agent: its status is guessed.
  core_->SetField(agent, "foreground", {{"argv", {"node", "/opt/codex/bin/codex.js"}}, {"cwd", dir.path()}});
  Run();
  ASSERT_TRUE(WaitUntil([&] { return row(agent).has_value(); }));
  EXPECT_EQ(row(agent)->Kind, "codex");
  EXPECT_TRUE(row(agent)->guessed);
  EXPECT_EQ(row(agent)->Status, "idle");

  // Output that keeps changing is work; a question on a still screen needs the user.
  std::string stopFile = dir.Join("stop");
  core_->tmux().SendText(core_->TmuxPane(agent), "i=0; while [ ! -e " + stopFile +
                                                     " ]; do i=$((i+1)); echo $i; sleep 0.2; done; clear; "
                                                     "echo 'Do you want to proceed? (y/n)'\n");
  ASSERT_TRUE(WaitUntil([&] { return row(agent)->Status == "working"; }));
  ASSERT_TRUE(base::WriteFileAtomic(stopFile, ""));
  ASSERT_TRUE(WaitUntil([&] { return row(agent)->Status == "needs_you"; }));
  EXPECT_EQ(guesses(), std::vector<std::string>{"herdr.hc~live." + agent});

  // herdr-core starts reporting the status: the guess goes.
  core_->SetStatus(agent, {{"app", "codex-cli"}, {"state", "idle"}});
  core_->Notify("terminal.status");
  ASSERT_TRUE(WaitUntil([&] { return !row(agent)->guessed; }));
  EXPECT_TRUE(WaitUntil([&] { return guesses().empty(); }));

  // A guessed agent that leaves takes its guess along.
  core_->SetStatus(agent, nullptr);
  core_->Notify("terminal.status");
  ASSERT_TRUE(WaitUntil([&] { return !guesses().empty(); }));
  core_->RemoveTerminal(agent);
  core_->Notify("terminal.exited");
  ASSERT_TRUE(WaitUntil([&] { return !row(agent).has_value(); }));
  EXPECT_TRUE(WaitUntil([&] { return guesses().empty(); }));
}

TEST_F(CoreWatchTest, RefusedSubscriptionIsRetriedAndEventBurstsFold) {
  testsupport::TempDir dir;
  std::string first = core_->AddTerminal(dir.path(), {});
  core_->Fail("events.subscribe", "not yet", "", 1);
  Run();
  // The refusal ends the subscription; after the wait the session is listed and subscribed again.
  ASSERT_TRUE(core_->WaitSubscriptions(1));
  EXPECT_EQ(core_->Requests("events.subscribe").size(), 2u);
  ASSERT_TRUE(row(first).has_value());
  // The answer's refresh.
  ASSERT_TRUE(WaitUntil([&] { return core_->Requests("terminal.list").size() >= 3; }));

  size_t before = core_->Requests("terminal.list").size();
  for (int i = 0; i < 20; i++) core_->Notify(i % 2 ? "heartbeat" : "terminal.updated");
  std::string marker = core_->AddTerminal(dir.path(), {});
  core_->Notify("terminal.created");
  ASSERT_TRUE(WaitUntil([&] { return row(marker).has_value(); }));
  // The ten updates fold into one list at most before the one that shows
  // the marker (adding the terminal may outlast the fold).
  EXPECT_LE(core_->Requests("terminal.list").size() - before, 2u);
}

// An answer's id may be null: it is still the subscription's answer, which
// lists the terminals at once (here before the server hangs up).
TEST_F(CoreWatchTest, AnAnswerWithANullIdRefreshesAtOnce) {
  core_->Script("events.subscribe", {R"({"jsonrpc":"2.0","id":null,"result":{"subscribed":true}})"});
  Run();
  ASSERT_TRUE(WaitUntil([&] { return core_->Requests("events.subscribe").size() >= 2; }));
  std::vector<std::string> order;
  for (const auto& r : core_->Requests()) {
    const std::string m = r["method"].get<std::string>();
    if (m == "terminal.list" || m == "events.subscribe") order.push_back(m);
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"terminal.list", "events.subscribe", "terminal.list", "terminal.list"}));
}

TEST_F(CoreWatchTest, RowsGoWhenTheWatcherStops) {
  testsupport::TempDir dir;
  std::string t = core_->AddTerminal(dir.path(), {});
  Run();
  ASSERT_TRUE(WaitUntil([&] { return row(t).has_value(); }));
  stop_.Raise();
  run_.join();
  EXPECT_FALSE(row(t));
  EXPECT_TRUE(WaitUntil([&] { return core_->Subscriptions() == 0; }));
}

}  // namespace
}  // namespace quenlor::herdr
