// Agent-started turns through the real exec service and a stand-in bridge
// process: refusals, the start line and environment the bridge gets, the
// turn log, wakes that race for one session, and the session lock test.
#include "agent/internal/chats/turns.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/chats/turnlog.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/chats/fake_bridge_test.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::chats {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

class AgentTurns : public ::testing::Test {
 protected:
  AgentTurns()
      : run_env_("XDG_RUNTIME_DIR", mk("run")),
        bridge_env_("QUENLOR_CLAUDE_BRIDGE", dir_.Write("bridge.mjs", std::string(testing::kFakeBridge))),
        pi_env_("QUENLOR_PI_ADAPTER", dir_.Write("pi-adapter.mjs", std::string(testing::kFakeBridge))),
        rec_env_("FAKE_BRIDGE_RECORD", mk("rec")),
        release_env_("FAKE_BRIDGE_RELEASE", dir_.Join("release")),
        bg_env_("QUENLOR_BG_DIR", mk("bg")) {
    config_ = mk("config");
    turns_ = std::make_shared<Turns>(Deps());
  }
  ~AgentTurns() override {
    Release();
    for (const auto& s : started_) WaitUntil([&] { return !sessions_->SessionRunning(s); }, 30s);
    turns_->Close();
  }

  /// What the daemon hands the turns, over the test's configuration folder,
  /// with deferred wakes that look again every 20 ms.
  TurnDeps Deps() const {
    TurnDeps deps;
    deps.NotifySocket = base::JoinPath(config_, "agent.sock");
    deps.Sessions = sessions_;
    deps.DeferredTimes.poll_every = 20ms;
    deps.DeferredTimes.settle = 20ms;
    return deps;
  }
  /// Replaces the fixture's starter with one whose turn watches look every 20 ms.
  void QuickWatches() {
    turns_->Close();
    TurnDeps deps = Deps();
    deps.TriggeredTimes.poll_every = 20ms;
    turns_ = std::make_shared<Turns>(std::move(deps));
  }

  std::string mk(const std::string& name) {
    std::filesystem::create_directories(dir_.Join(name));
    ::chmod(dir_.Join(name).c_str(), 0700);
    return dir_.Join(name);
  }
  void Release() { std::ofstream(dir_.Join("release")).put('\n'); }

  AutonomousResult Wake(AutonomousRequest req) {
    AutonomousResult r = turns_->StartAutonomousTurn(std::move(req));
    if (r.Started) {
      std::lock_guard lk(mu_);
      started_.push_back(r.Session);
    }
    return r;
  }
  /// What the stand-in recorded for the exec session, once it has.
  nlohmann::json Recorded(const std::string& session) {
    const std::string path = dir_.Join("rec/" + session + ".json");
    EXPECT_TRUE(WaitUntil([&] { return base::FileExists(path); }, 30s)) << "the bridge never started";
    auto j = base::ParseJSON(*base::ReadFile(path));
    EXPECT_TRUE(j);
    return *j;
  }
  size_t RecordedCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("rec")))
      n += e.path().extension() == ".json";
    return n;
  }

  TempDir dir_;
  ScopedEnv run_env_, bridge_env_, pi_env_, rec_env_, release_env_, bg_env_;
  std::string config_;
  std::shared_ptr<exec::Sessions> sessions_ = std::make_shared<exec::Sessions>();
  std::shared_ptr<Turns> turns_;
  std::mutex mu_;
  std::vector<std::string> started_;
};

AutonomousRequest Req(const std::string& resume, const std::string& job = "job1") {
  AutonomousRequest r;
  r.Resume = resume;
  r.Job = job;
  r.Exit.assign(1, '0');
  return r;
}

TEST_F(AgentTurns, Refusals) {
  dir_.Write("seen/job7.seen", "");
  struct Case {
    const char* name;
    AutonomousRequest req;
    const char* want;
  } cases[] = {
      {"text alias", [] { auto r = Req("r1"); r.Provider = "code"; return r; }(),
       "autonomous turns support the Claude and Pi runtimes only"},
      {"pi without session", [] { auto r = Req(""); r.Provider = "pi"; return r; }(), "no Pi session to continue"},
      {"seen", [&] { auto r = Req("r1", "job7"); r.SeenPath = dir_.Join("seen/job7.seen"); return r; }(),
       "the job's result was already handled in the chat"},
      {"depth", [] { auto r = Req("r1"); r.Depth = 3; return r; }(), "autonomous chain depth cap reached (3)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutonomousResult got = Wake(c.req);
    EXPECT_FALSE(got.Started);
    EXPECT_EQ(got.Reason, c.want);
  }
  // A marker named after another job does not count.
  auto other = Req("r-other", "job8");
  other.SeenPath = dir_.Join("seen/job7.seen");
  AutonomousResult unseen = Wake(other);
  ASSERT_TRUE(unseen.Started) << unseen.Reason;
  Recorded(unseen.Session);

  autonomousState off;
  off.disabled = true;
  base::Status written = writeAutonomousState(config_, off);
  ASSERT_TRUE(written);
  EXPECT_EQ(Wake(Req("r1")).Reason, "autonomous turns are turned off");

  auto none = std::make_shared<Turns>(TurnDeps{});
  EXPECT_EQ(none->StartAutonomousTurn(Req("r1")).Reason, "autonomous turns unavailable (no config dir)");
  none->Close();
  EXPECT_EQ(RecordedCount(), 1u);
}

TEST_F(AgentTurns, AWakeStartsTheBridgeWithTheContinuationAndLogsTheTurn) {
  std::atomic<int> hooked{0};
  std::string hook_session;
  std::mutex hook_mu;
  TurnDeps deps = Deps();
  deps.OnAutonomous = [&](const std::string&, const std::string& resume, const std::string& session) {
    std::lock_guard lk(hook_mu);
    if (resume == "res-a") hook_session = session;
    ++hooked;
  };
  turns_->Close();
  turns_ = std::make_shared<Turns>(std::move(deps));
  AutonomousRequest req = Req("res-a", "b42");
  req.Depth = 2;
  req.Prompt = "Carry on.";
  req.ChatTitle = "Fix login";
  req.AllowedTools = {"Read", "Bash"};
  req.PermissionMode = "acceptEdits";
  AutonomousResult got = Wake(req);
  ASSERT_TRUE(got.Started) << got.Reason;
  EXPECT_TRUE(std::regex_match(got.Session, std::regex("auto-[0-9a-f]{12}"))) << got.Session;

  nlohmann::json rec = Recorded(got.Session);
  auto start = base::ParseJSON(rec["line"].get<std::string>());
  ASSERT_TRUE(start);
  EXPECT_EQ(rec["line"].get<std::string>(),
            R"({"allowedTools":["Read","Bash"],"chatTitle":"Fix login","cwd":"","message":"Carry on.\n\n[Background job b42 finished (exit 0). Read its output with `node \"$QUENLOR_BG\" logs b42`.]","permissionMode":"acceptEdits","resume":"res-a","t":"start"})");
  EXPECT_EQ(rec["env"]["QUENLOR_AUTONOMOUS_DEPTH"], "3");
  EXPECT_EQ(rec["env"]["QUENLOR_AUTONOMOUS"], "1");
  EXPECT_EQ(rec["env"]["QUENLOR_EXEC_SESSION"], got.Session);
  EXPECT_EQ(rec["env"]["QUENLOR_NOTIFY_SOCKET"], base::JoinPath(config_, "agent.sock"));
  EXPECT_EQ(rec["env"]["QUENLOR_USER_STORE"], base::JoinPath(config_, "user-store"));

  auto log = listAutonomousPendingAfter(config_, "", 0);
  ASSERT_EQ(log.turns.size(), 1u);
  EXPECT_EQ(log.turns[0].Session, got.Session);
  EXPECT_EQ(log.turns[0].Resume, "res-a");
  auto disk = base::ParseJSON(*base::ReadFile(base::JoinPath(config_, "autonomous-pending.json")));
  ASSERT_TRUE(disk);
  EXPECT_EQ((*disk)["turns"][0]["sessionId"], got.Session);
  ASSERT_TRUE(WaitUntil([&] { return hooked.load() == 1; }, 30s));
  std::lock_guard lk(hook_mu);
  EXPECT_EQ(hook_session, got.Session);
}

// The daemon makes the texting service after the turns (it starts its
// turns through them) and gives its hook then: the later hook is the one
// that hears of a wake, the one given at construction no more.
TEST_F(AgentTurns, AnAutonomousHookSetLaterReplacesTheOneGivenAtConstruction) {
  std::atomic<int> early{0};
  std::mutex mu;
  std::vector<std::string> heard;
  TurnDeps deps = Deps();
  deps.OnAutonomous = [&](const std::string&, const std::string&, const std::string&) { ++early; };
  turns_->Close();
  turns_ = std::make_shared<Turns>(std::move(deps));
  turns_->SetAutonomousHook([&](const std::string&, const std::string& resume, const std::string& session) {
    std::lock_guard lk(mu);
    heard.push_back(resume + " " + session);
  });
  AutonomousResult got = Wake(Req("res-late"));
  ASSERT_TRUE(got.Started) << got.Reason;
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !heard.empty();
  }, 30s));
  std::lock_guard lk(mu);
  EXPECT_EQ(heard, std::vector<std::string>{"res-late " + got.Session});
  EXPECT_EQ(early.load(), 0);
}

TEST_F(AgentTurns, AutoApproveOverridesTheRequestsPermissions) {
  ASSERT_TRUE(setAutonomousAutoApprove(config_, true));
  AutonomousRequest req = Req("res-b");
  req.AllowedTools = {"Read"};
  req.PermissionMode = "default";
  AutonomousResult got = Wake(req);
  ASSERT_TRUE(got.Started) << got.Reason;
  auto start = base::ParseJSON(Recorded(got.Session)["line"].get<std::string>());
  EXPECT_EQ((*start)["permissionMode"], "bypassPermissions");
  EXPECT_FALSE(start->contains("allowedTools"));
}

TEST_F(AgentTurns, AChatWithoutAResumeStartsButIsNotLogged) {
  AutonomousResult got = Wake(Req(""));
  ASSERT_TRUE(got.Started) << got.Reason;
  Recorded(got.Session);
  EXPECT_TRUE(listAutonomousPendingAfter(config_, "", 0).turns.empty());
}

TEST_F(AgentTurns, WakesThatRaceForOneSessionStartOneTurnAndTheRestFollowMerged) {
  constexpr int kWakes = 6;
  std::vector<AutonomousResult> results(kWakes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWakes; ++i)
    threads.emplace_back([&, i] { results[i] = Wake(Req("res-race", "job" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  int started = 0;
  std::string first;
  for (const auto& r : results) {
    if (r.Started) {
      ++started;
      first = r.Session;
    } else {
      EXPECT_EQ(r.Reason, "a turn is already active — wake deferred until it finishes");
    }
  }
  ASSERT_EQ(started, 1);
  Recorded(first);
  EXPECT_EQ(RecordedCount(), 1u) << "a second turn started on the busy session";
  EXPECT_TRUE(ChatBusy(*sessions_, "res-race"));

  // The turn ends: the deferred wakes come back as one turn naming the
  // other jobs.
  Release();
  ASSERT_TRUE(WaitUntil([&] { return RecordedCount() == 2; }, 30s));
  auto log = listAutonomousPendingAfter(config_, "", 0);
  ASSERT_EQ(log.turns.size(), 2u);
  nlohmann::json second = Recorded(log.turns[1].Session);
  {
    std::lock_guard lk(mu_);
    started_.push_back(log.turns[1].Session);
  }
  const std::string line = second["line"].get<std::string>();
  EXPECT_NE(line.find("[Also finished: "), std::string::npos) << line;
  EXPECT_EQ(RecordedCount(), 2u);
}

TEST_F(AgentTurns, APiWakeKeepsTheSavedContextButItsPartsAndType) {
  AutonomousRequest req = Req("pi-s1");
  req.Provider = "pi";
  req.Cwd = "";
  req.ChatTitle = "Pi chat";
  req.Pi = R"({"t":"start","parts":[1],"model":{"modelID":"m"},"directory":"/old"})";
  AutonomousResult got = Wake(req);
  ASSERT_TRUE(got.Started) << got.Reason;
  nlohmann::json rec = Recorded(got.Session);
  EXPECT_NE(rec["script"].get<std::string>().find("pi-adapter.mjs"), std::string::npos);
  auto start = base::ParseJSON(rec["line"].get<std::string>());
  EXPECT_FALSE(start->contains("t"));
  EXPECT_FALSE(start->contains("parts"));
  EXPECT_EQ((*start)["model"]["modelID"], "m");
  EXPECT_EQ((*start)["directory"], "/old");
  EXPECT_EQ((*start)["sessionId"], "pi-s1");
  EXPECT_EQ((*start)["chatTitle"], "Pi chat");

  req.Pi = "[1,2]";
  req.Resume = "pi-s2";
  EXPECT_EQ(Wake(req).Reason, "invalid Pi chat context: not a JSON object");
  req.Pi = "{nope";
  EXPECT_EQ(Wake(req).Reason.rfind("invalid Pi chat context: ", 0), 0u);
  req.Pi = "null";
  EXPECT_TRUE(Wake(req).Started);
}

TEST(TurnMessages, ContinuationTexts) {
  AutonomousRequest r;
  r.Job = "j1";
  r.Exit = "running";
  EXPECT_EQ(autonomousMessage(r),
            "A background job you started just finished. Review its output and continue the work.\n\n"
            "[Background job j1 is still running. Read its output with `node \"$QUENLOR_BG\" logs j1`.]");
  r.Exit = "2";
  r.OtherJobs = {"j2", "j3"};
  EXPECT_EQ(autonomousMessage(r).substr(autonomousMessage(r).find("\n\n")),
            "\n\n[Background job j1 finished (exit 2). Read its output with `node \"$QUENLOR_BG\" logs j1`.]"
            "\n[Also finished: j2, j3 — read their logs the same way.]");
}

TEST(TurnMessages, CoalescingTakesTheLastWakeAndNamesTheOthersOnce) {
  TempDir dir;
  dir.Write("b.seen", "");
  auto req = [&](const std::string& job, const std::string& prompt) {
    AutonomousRequest r;
    r.Job = job;
    r.Prompt = prompt;
    r.SeenPath = dir.Join(job + ".seen");
    return r;
  };
  auto got = coalesceUnseen({req("a", "1"), req("b", "2"), req("c", "3"), req("a", "4"), req("d", "5"), req("d", "6")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Prompt, "6");
  EXPECT_EQ(got->OtherJobs, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(coalesceUnseen({req("b", "1")}));
}

TEST(SessionLock, Contents) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("run"));
  ScopedEnv run("XDG_RUNTIME_DIR", dir.Join("run"));
  const std::string me = std::to_string(getpid());
  const std::string ticks = std::to_string(procalive::StartTicks(getpid()).value());
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"pid with blanks", " " + me + "\n", true},
      {"pid and its start", me + " " + ticks + "\n", true},
      {"pid of a later process than the lock's writer", me + " " + std::to_string(std::stoull(ticks) + 1), false},
      {"zero", "0", false},
      {"negative", "-4", false},
      {"letters", "abc", false},
      {"empty", "", false},
      {"number then text", me + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sessionLockPath("sess/ion 1");
    ASSERT_EQ(path, base::JoinPath(dir.Join("run/quenlor"), "quenlor-claude-session1.lock"));
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text));
    EXPECT_EQ(sessionLockActive("sess/ion 1"), c.want);
  }
  EXPECT_FALSE(sessionLockActive("no-such-session"));
  exec::Sessions none;
  EXPECT_FALSE(ChatBusy(none, ""));
  EXPECT_EQ(sanitizeSession(std::string(200, 'a')), std::string(80, 'a'));
}

TEST(SessionLock, AReusedProcessIdDoesNotKeepADeadChatBusy) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("run"));
  ScopedEnv run("XDG_RUNTIME_DIR", dir.Join("run"));
  const std::string path = sessionLockPath("reused");
  // A lock left behind long ago, naming an id that a process started since
  // holds now (this test's own).
  ASSERT_TRUE(base::WriteFileAtomic(path, std::to_string(getpid())));
  timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), old), 0);
  EXPECT_FALSE(sessionLockActive("reused"));
  // A dead writer is no lock either.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(base::WriteFileAtomic(path, std::to_string(child)));
  EXPECT_FALSE(sessionLockActive("reused"));
}


TEST(TriggeredStart, ToolsAndPermissions) {
  TriggeredTurnSpec spec;
  spec.Message = "go";
  spec.AllowedTools = {"Read", "mcp__quenlor__quenlor_delegate"};
  spec.Helpers = 2;
  auto j = *base::ParseJSON(buildTriggeredStart(spec, "/p", false));
  EXPECT_EQ(j["permissionMode"], "default");
  EXPECT_EQ(j["allowedTools"],
            nlohmann::json({"Read", "mcp__quenlor__quenlor_delegate", "mcp__quenlor__quenlor_delegate_status",
                            "mcp__quenlor__quenlor_delegate_accept", "mcp__quenlor__quenlor_delegate_followup",
                            "mcp__quenlor__quenlor_delegate_stop"}));
  EXPECT_EQ(j["helpers"], 2);
  EXPECT_FALSE(j.contains("worktree"));

  TriggeredTurnSpec allow;
  allow.PermissionMode = "allow-list";
  allow.ChatID = "auto-a1";
  EXPECT_EQ(buildTriggeredStart(allow, "/p", true),
            R"({"allowedTools":[],"chatTitle":"","cwd":"/p","memory":{"chatId":"auto-a1"},"message":"","permissionMode":"dontAsk","t":"start","worktree":true})");
  allow.PermissionMode = "auto-approve";
  allow.AllowedTools = {"Read"};
  auto bypass = *base::ParseJSON(buildTriggeredStart(allow, "/p", true));
  EXPECT_EQ(bypass["permissionMode"], "bypassPermissions");
  EXPECT_FALSE(bypass.contains("allowedTools"));

  struct Model {
    const char* model;
    const char* provider;
    const char* id;
  } models[] = {{"openrouter/qwen/coder:7b", "openrouter", "qwen/coder:7b"},
                {"/llama3", "ollama", "/llama3"},
                {"llama3", "ollama", "llama3"}};
  for (const auto& m : models) {
    SCOPED_TRACE(m.model);
    TriggeredTurnSpec pi;
    pi.Model = m.model;
    auto got = *base::ParseJSON(*buildTriggeredPiStart(pi, "/p", false));
    EXPECT_EQ(got["model"]["providerID"], m.provider);
    EXPECT_EQ(got["model"]["modelID"], m.id);
    EXPECT_EQ(got["permissions"]["mode"], "ask");
    EXPECT_EQ(got["permissions"]["allowedTools"], nlohmann::json::array());
  }
  EXPECT_EQ(chatWorktreePath("/", "c1"), "/.quenlor/worktrees/_root/c1");
  EXPECT_EQ(chatWorktreePath("/shop/", "c1"), "/.quenlor/worktrees/shop/c1");
  EXPECT_EQ(chatWorktreeBranch("c1"), "quenlor/chat-c1");
}

TEST_F(AgentTurns, AutomationTurnsRefuseRunStartAndReportTheNewResume) {
  QuickWatches();
  const std::string project = mk("project");
  TriggeredTurnSpec spec;
  spec.AutomationID = "daily";
  spec.ChatID = "auto-daily";
  spec.ChatTitle = "Daily check";
  spec.Cwd = project;
  spec.Resume = "auto-res";
  spec.Message = "Check the build.";

  // A chat whose session lock is held is busy.
  ASSERT_TRUE(base::WriteFileAtomic(sessionLockPath("auto-res"), std::to_string(getpid())));
  TriggeredTurnResult busy = turns_->StartTriggeredTurn(spec);
  EXPECT_TRUE(busy.Busy);
  EXPECT_EQ(busy.Reason, "the automation's chat has a turn running");
  ::unlink(sessionLockPath("auto-res").c_str());

  struct Case {
    const char* name;
    std::function<void(TriggeredTurnSpec&)> change;
    const char* want;
  } cases[] = {
      {"runtime", [](TriggeredTurnSpec& s) { s.Provider = "code"; }, "automation runs support the Claude and Pi runtimes only"},
      {"depth", [](TriggeredTurnSpec& s) { s.Depth = 3; }, "autonomous chain depth cap reached (3)"},
      {"no project", [](TriggeredTurnSpec& s) { s.Cwd = ""; }, "the automation has no project"},
      {"missing project", [](TriggeredTurnSpec& s) { s.Cwd = "/no/such/project"; },
       "the project folder /no/such/project doesn't exist on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TriggeredTurnSpec s = spec;
    c.change(s);
    TriggeredTurnResult got = turns_->StartTriggeredTurn(s);
    EXPECT_FALSE(got.Started);
    EXPECT_FALSE(got.Busy);
    EXPECT_EQ(got.Reason, c.want);
  }

  std::mutex mu;
  std::optional<std::string> finished;
  spec.OnFinish = [&](const std::string& resume) {
    std::lock_guard lk(mu);
    finished = resume;
  };
  TriggeredTurnResult got = turns_->StartTriggeredTurn(spec);
  ASSERT_TRUE(got.Started) << got.Reason;
  EXPECT_TRUE(got.WorktreePath.empty()) << "no files service: the turn runs in the project";
  // The chat is busy from the start on, before its bridge holds the lock.
  TriggeredTurnResult again = turns_->StartTriggeredTurn(spec);
  EXPECT_TRUE(again.Busy) << again.Reason;
  EXPECT_TRUE(ChatBusy(*sessions_, "auto-res"));
  nlohmann::json rec = Recorded(got.Session);
  EXPECT_EQ(rec["cwd"], project);
  EXPECT_EQ(rec["env"]["QUENLOR_AUTOMATION_ID"], "daily");
  EXPECT_EQ(rec["env"]["QUENLOR_CHAT_ID"], "auto-daily");
  EXPECT_EQ(rec["env"]["QUENLOR_AUTONOMOUS_DEPTH"], "1");
  auto start = *base::ParseJSON(rec["line"].get<std::string>());
  EXPECT_EQ(start["cwd"], project);
  EXPECT_EQ(start["resume"], "auto-res");
  auto log = listAutonomousPendingAfter(config_, "", 0);
  ASSERT_EQ(log.turns.size(), 1u);
  EXPECT_EQ(log.turns[0].AutomationID, "daily");
  EXPECT_EQ(log.turns[0].Cwd, project);
  EXPECT_EQ(log.turns[0].Provider, "claude");

  Release();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return finished.has_value();
      },
      30s));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(*finished, "auto-res-next");
  }
  EXPECT_EQ(listAutonomousPendingAfter(config_, "", 0).turns.at(0).Resume, "auto-res-next");
}

TEST_F(AgentTurns, AutomationWorktreesAskTheComputerSyncFirst) {
  // A git project in a files root, and a turn starter that reaches a
  // computer sync that records what it is asked.
  const std::string root = mk("root");
  const std::string project = root + "/app";
  std::filesystem::create_directories(project);
  git::testing::Git(project, {"init", "-q", "-b", "main"});
  git::testing::Git(project, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q",
                              "--allow-empty", "-m", "first"});
  auto files = files::Service::New(root);
  ASSERT_TRUE(files) << files.error().message();
  TurnDeps deps = Deps();
  deps.TriggeredTimes.poll_every = 20ms;
  deps.Files = *files;
  deps.Git = ctl::NewFilesGit(*files, nullptr);
  deps.Features.Files = true;
  auto m = std::make_shared<Turns>(deps);
  std::mutex mu;
  std::vector<std::string> asked;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    asked.push_back(std::move(what));
  };
  TurnSync sync;
  sync.FreshenBase = [&](const std::string& repo, std::chrono::nanoseconds wait) {
    note("base " + repo + " " + base::FormatDuration(wait));
  };
  sync.AutoSyncEnabled = [&](std::string_view p) {
    note("on " + std::string(p));
    return true;
  };
  sync.FreshenWorktree = [&](std::string_view wt, std::string_view branch) {
    note("worktree " + std::string(wt) + " " + std::string(branch));
    return std::string("updated");
  };
  m->SetTurnSync(sync);

  TriggeredTurnSpec spec;
  spec.AutomationID = "daily";
  spec.ChatID = "auto-daily";
  spec.Cwd = project;
  spec.Message = "Check the build.";
  auto finished = std::make_shared<std::atomic<int>>(0);
  spec.OnFinish = [finished](const std::string&) { ++*finished; };
  const std::string worktree = "/.quenlor/worktrees/app/auto-daily";
  // The first run makes the chat worktree after the base was brought up to
  // date; the next one finds it and moves it to the base branch.
  struct Run {
    std::vector<std::string> asked;
  } runs[] = {
      {{"base " + project + " 8s"}},
      {{"base " + project + " 8s", "on /app", "worktree " + worktree + " main"}},
  };
  Release();
  for (const Run& run : runs) {
    {
      std::lock_guard lk(mu);
      asked.clear();
    }
    const int ended = finished->load();
    TriggeredTurnResult got = m->StartTriggeredTurn(spec);
    ASSERT_TRUE(got.Started) << got.Reason;
    {
      std::lock_guard lk(mu_);
      started_.push_back(got.Session);
    }
    EXPECT_EQ(got.WorktreePath, worktree);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(asked, run.asked);
    }
    ASSERT_TRUE(WaitUntil([&] { return finished->load() > ended; }, 30s));
  }
  m->Close();
  (*files)->Close();
}

TEST_F(AgentTurns, ClosingTheStarterEndsTheWatchOfATurnStillRunning) {
  QuickWatches();
  TextTurnSpec spec;
  spec.ChatID = "chat-8";
  spec.Project = mk("watched");
  spec.Provider = "code";
  spec.Resume = "pi-chat-8";
  spec.Message = "still there?";
  spec.Channel = "imessage";
  // What the turn's callback holds tells whether its watch still runs.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> held = token;
  std::atomic<bool> finished{false};
  spec.OnFinish = [token, &finished](const std::string&) { finished = true; };
  token.reset();
  TextTurnResult got = turns_->StartTextTurn(spec);
  spec = {};
  ASSERT_TRUE(got.Started) << got.Reason;
  turns_->Close();
  EXPECT_TRUE(held.expired()) << "the turn's watch outlived its starter";
  EXPECT_FALSE(finished.load()) << "the turn has not ended";
  Release();
  EXPECT_TRUE(WaitUntil([&] { return !sessions_->SessionRunning(got.Session); }, 30s));
}

TEST_F(AgentTurns, ATextForAPiChatContinuesItFromTheSavedStart) {
  QuickWatches();
  const std::string project = mk("texted");
  TextTurnSpec spec;
  spec.ChatID = "chat-7";
  spec.Project = project;
  spec.Cwd = "/gone/folder";
  spec.Provider = "code";
  spec.Resume = "pi-chat-7";
  spec.Message = "how is it going?";
  spec.Channel = "imessage";
  spec.Relaunch = R"({"t":"x","parts":[],"attachments":[],"images":[],"probe":1,"permissionMode":"ask","model":"m","cwd":"/a","resume":"old","memory":{"enabled":true}})";
  // The turn's watcher records its end in the configuration folder last.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  spec.OnFinish = [finished](const std::string&) { *finished = true; };
  TextTurnResult got = turns_->StartTextTurn(spec);
  ASSERT_TRUE(got.Started) << got.Reason;
  nlohmann::json rec = Recorded(got.Session);
  EXPECT_NE(rec["script"].get<std::string>().find("pi-adapter.mjs"), std::string::npos);
  EXPECT_EQ(rec["env"]["QUENLOR_CHAT_ID"], "chat-7");
  EXPECT_EQ(rec["env"]["QUENLOR_AUTONOMOUS_DEPTH"], "1");
  auto start = *base::ParseJSON(rec["line"].get<std::string>());
  EXPECT_EQ(start, nlohmann::json::parse(R"({"directory":")" + project +
                                         R"(","memory":{"chatId":"chat-7","enabled":true},"message":"how is it going?","model":"m","permissionMode":"ask","sessionId":"pi-chat-7","textChannel":"imessage"})"));

  spec.Provider = "pi";
  spec.Resume = "";
  EXPECT_EQ(turns_->StartTextTurn(spec).Reason, "this chat has no conversation to continue yet");
  spec.Provider = "codex";
  EXPECT_EQ(turns_->StartTextTurn(spec).Reason, "texting works with Claude and Pi chats only");
  Release();
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }, 30s));
}

}  // namespace
}  // namespace quenlor::chats
