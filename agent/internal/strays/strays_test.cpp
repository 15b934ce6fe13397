// The sweeper over real processes of this test: trees whose top was handed
// to the reaper (this test is their subreaper, and the host it sees leaves
// the test out, as the system's reaper would be), a chat tree that still has
// its anchor, closing by folder, the timed close of an idle chat with its
// state file, and a process that ignores the terminate signal.
#include "agent/internal/strays/strays.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::strays {
namespace {

using namespace std::chrono_literals;

/// The real system as far as the process groups this test started go (so
/// that nothing else of this user is ever touched), without this test
/// process, and with every process 13 hours older.
class SeenFromOutside : public System {
 public:
  explicit SeenFromOutside(const std::vector<int>& groups) : groups_(groups) {}
  base::Result<std::vector<Proc>> Procs() override {
    auto all = System::Procs();
    if (!all) return all;
    std::vector<Proc> out;
    for (Proc& p : *all) {
      if (std::find(groups_.begin(), groups_.end(), p.PGID) == groups_.end()) continue;
      p.Age += 13h;
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  const std::vector<int>& groups_;
};

TEST(Label, CommandLines) {
  struct {
    std::string exe, args, want;
  } cases[] = {
      {"/usr/bin/node", "node node_modules/.bin/vite --port 5173", "a website preview (port 5173)"},
      {"/usr/bin/node", "node cli.js metro", "an app dev server"},
      {"/usr/bin/node", "node expo start -p 8081", "an app dev server (port 8081)"},
      {"/usr/bin/python3", "python3 -m http.server 8000", "a file server"},
      {"/usr/bin/xcrun", "xcrun simctl spawn booted log", "a simulator helper"},
      {"/opt/sdk/emulator/qemu-system-x86_64", "qemu-system-x86_64 -avd Pixel", "an Android emulator"},
      {"/usr/bin/java", "java -cp gradle-launcher.jar GradleDaemon", "a build helper"},
      {"/bin/sleep", "sleep 300", "a leftover program (sleep)"},
  };
  for (const auto& c : cases) {
    Proc p;
    p.Exe = c.exe;
    p.Args = c.args;
    EXPECT_EQ(Label(p), c.want) << c.args;
  }
}

class SweeperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    for (int pid : started_) ::kill(-pid, SIGKILL);
    Reap();
  }
  /// Runs the script under sh with the chat's environment and waits for sh
  /// itself; what it left behind is now ours to reap.
  void Leave(const std::string& chat, const std::string& script, const std::string& dir = "") {
    base::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    c.dir = dir;
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (!chat.empty()) env.push_back("QUENLOR_EXEC_SESSION=" + chat);
    c.env = env;
    auto p = base::Process::Start(c);
    ASSERT_TRUE(p);
    started_.push_back(p->pid());
    ASSERT_TRUE(p->Wait());
  }
  /// A shell of no chat whose child runs for the chat: the chat is live.
  std::optional<base::Process> Anchored(const std::string& chat) {
    base::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "QUENLOR_EXEC_SESSION=" + chat + " sleep 303; true"};
    c.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    auto p = base::Process::Start(c);
    if (!p) return std::nullopt;
    started_.push_back(p->pid());
    return std::move(*p);
  }
  static void Reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::vector<Leftover> Mine(Sweeper& s, const std::string& chat) {
    std::vector<Leftover> out;
    for (auto& l : s.Leftovers())
      if (l.proc.Chat == chat) out.push_back(l);
    return out;
  }
  bool Alive(int pid) {
    Reap();
    return ::kill(pid, 0) == 0;
  }

  testsupport::TempDir tmp_;
  std::vector<int> started_;
};

TEST_F(SweeperTest, OrphanedTreesAreLeftoversAndAnchoredOnesAreNot) {
  auto host = std::make_shared<SeenFromOutside>(started_);
  Sweeper s(Sweeper::Deps{host, "", 0, nullptr, nullptr, std::nullopt, nullptr, 300ms});
  ASSERT_NO_FATAL_FAILURE(Leave("chat-a", "(sleep 301 & sleep 302 & wait) >/dev/null 2>&1 &"));
  // Its top process still has its parent (a shell of no chat): the chat is live.
  auto anchor = Anchored("chat-b");
  ASSERT_TRUE(anchor);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return Mine(s, "chat-a").size() == 3; }));
  std::multiset<std::string> labels;
  for (const auto& l : Mine(s, "chat-a")) labels.insert(l.Label);
  const std::string shell = std::filesystem::canonical("/bin/sh").filename().string();
  EXPECT_EQ(labels, (std::multiset<std::string>{"a leftover program (" + shell + ")", "a leftover program (sleep)",
                                                "a leftover program (sleep)"}));
  EXPECT_TRUE(Mine(s, "chat-b").empty());
  // A background job's group is never touched.
  Sweeper withJobs(Sweeper::Deps{host, "", 0, [&] {
                                   std::set<int64_t> g;
                                   for (const auto& l : Mine(s, "chat-a")) g.insert(l.proc.PGID);
                                   return g;
                                 },
                                 nullptr, std::nullopt, nullptr, 300ms});
  EXPECT_TRUE(Mine(withJobs, "chat-a").empty());
  anchor->Terminate(1s);
}

TEST_F(SweeperTest, AnIdleChatsTreeIsClosedAndTheStateKept) {
  auto host = std::make_shared<SeenFromOutside>(started_);
  const std::string state = tmp_.Join("leftovers.json");
  auto now = std::chrono::system_clock::now();
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t h = 3600 * 1000;
  ASSERT_TRUE(base::WriteFileAtomic(
      state, "{\"started\":" + std::to_string(nowMs - 20 * h) + ",\"lastLive\":{\"chat-idle\":" +
                 std::to_string(nowMs - 13 * h) + ",\"chat-recent\":" + std::to_string(nowMs - 11 * h) +
                 ",\"chat-ancient\":" + std::to_string(nowMs - 61 * 24 * h) + "},\"sims\":{}}"));
  Sweeper s(Sweeper::Deps{host, state, 0, nullptr, nullptr, std::nullopt, [&] { return now; }, 300ms});
  // One of them ignores the terminate signal and is killed after the grace.
  ASSERT_NO_FATAL_FAILURE(Leave("chat-idle", "(trap '' TERM; exec sleep 304) & sleep 305 &"));
  ASSERT_NO_FATAL_FAILURE(Leave("chat-recent", "sleep 306 &"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Mine(s, "chat-idle").size() == 2 && Mine(s, "chat-recent").size() == 1; }));
  std::vector<int> idle;
  for (const auto& l : Mine(s, "chat-idle")) idle.push_back(l.proc.PID);

  std::vector<Closed> closed = s.Sweep(base::Stop());
  ASSERT_EQ(closed.size(), 2u);
  for (const Closed& c : closed) {
    EXPECT_EQ(c.Chat, "chat-idle");
    EXPECT_EQ(c.What, "a leftover program (sleep)");
  }
  for (int pid : idle) EXPECT_TRUE(testsupport::WaitUntil([&] { return !Alive(pid); }, 5s)) << pid;
  EXPECT_EQ(Mine(s, "chat-recent").size(), 1u);
  auto j = base::ParseJSON(base::ReadFile(state).value_or(""));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["started"], nowMs - 20 * h);
  EXPECT_FALSE((*j)["lastLive"].contains("chat-ancient")) << j->dump();
  EXPECT_TRUE((*j)["lastLive"].contains("chat-recent"));
}

TEST_F(SweeperTest, LeftoversHoldingAWorkspaceAreLabelledAndClosedWithIt) {
  auto host = std::make_shared<SeenFromOutside>(started_);
  Sweeper s(Sweeper::Deps{host, "", 0, nullptr, nullptr, std::nullopt, nullptr, 300ms});
  const std::string wts = std::filesystem::canonical(tmp_.path()).string();
  std::filesystem::create_directories(wts + "/chat1");
  std::filesystem::create_directories(wts + "/chat2");
  ASSERT_NO_FATAL_FAILURE(Leave("chat-w", "exec python3 -c 'import time; time.sleep(300)' http.server >/dev/null 2>&1 &",
                                wts + "/chat1"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Mine(s, "chat-w").size() == 1; }));
  const int pid = Mine(s, "chat-w")[0].proc.PID;
  auto labels = s.LabelsIn({wts});
  EXPECT_EQ(labels, (std::map<std::string, std::vector<std::string>>{{wts + "/chat1", {"a file server"}}}));
  EXPECT_TRUE(s.CloseIn(wts + "/chat2").empty());
  EXPECT_EQ(s.CloseIn(wts + "/chat1"), std::vector<std::string>{"a file server"});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Alive(pid); }, 5s));
}

/// Set in the environment of this program's run inside a PID namespace.
constexpr const char* kInsideNamespace = "QUENLOR_STRAYS_IN_PID_NAMESPACE";

// The whole system as the sweeper sees it without any help: this program
// runs again as the first process of a PID namespace with a /proc of its
// own, so it is the reaper of every orphan there, and nothing but the
// test's own processes can be seen or closed.
TEST_F(SweeperTest, InAPidNamespaceOfItsOwnTheRealSystemIsSwept) {
  if (base::Getenv(kInsideNamespace).empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base::Command c;
    c.program = "unshare";
    c.args = {"-pf", "--mount-proc", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
              std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    std::vector<std::string> env{std::string(kInsideNamespace) + "=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    c.env = env;
    auto out = base::RunCapture(c, 60s);
    ASSERT_TRUE(out) << out.error().message();
    if (out->out.find("[ RUN      ]") == std::string::npos)
      GTEST_SKIP() << "this machine gives the test no PID namespace: " << out->err;
    EXPECT_TRUE(out->status.ok()) << out->out << out->err;
    return;
  }
  ASSERT_EQ(::getpid(), 1);
  const std::string wts = std::filesystem::canonical(tmp_.path()).string();
  std::filesystem::create_directories(wts + "/chat1");
  // The agent's stand-in, a shell whose own child runs for a chat: anchored.
  auto agentProc = Anchored("chat-live");
  ASSERT_TRUE(agentProc);
  auto host = std::make_shared<System>();
  Sweeper s(Sweeper::Deps{host, tmp_.Join("leftovers.json"), agentProc->pid(), nullptr, nullptr, std::nullopt,
                          nullptr, 300ms});
  // Handed to this process: one in the workspace that ignores the
  // terminate signal, and a tree of a shell and its child elsewhere.
  ASSERT_NO_FATAL_FAILURE(Leave("chat-gone", "(trap '' TERM; exec sleep 301) >/dev/null 2>&1 &", wts + "/chat1"));
  ASSERT_NO_FATAL_FAILURE(Leave("chat-gone", "(sleep 302; true) >/dev/null 2>&1 &"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Mine(s, "chat-gone").size() == 3; })) << Mine(s, "chat-gone").size();
  EXPECT_TRUE(Mine(s, "chat-live").empty());
  for (const auto& l : s.Leftovers()) {
    EXPECT_EQ(l.proc.Chat, "chat-gone") << l.proc.Args;
    EXPECT_NE(l.proc.PID, agentProc->pid());
  }
  int ignoring = 0;
  for (const auto& l : Mine(s, "chat-gone"))
    if (l.proc.Args == "sleep 301") ignoring = l.proc.PID;
  ASSERT_GT(ignoring, 1);

  // Their chat was never live, but they have not run for 12 hours.
  EXPECT_TRUE(s.Sweep(base::Stop()).empty());
  EXPECT_EQ(s.LabelsIn({wts}),
            (std::map<std::string, std::vector<std::string>>{{wts + "/chat1", {"a leftover program (sleep)"}}}));
  EXPECT_EQ(s.CloseIn(wts + "/chat1"), std::vector<std::string>{"a leftover program (sleep)"});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Alive(ignoring); }, 5s));
  EXPECT_EQ(Mine(s, "chat-gone").size(), 2u);
  EXPECT_TRUE(agentProc->TryWait() == std::nullopt);
}

}  // namespace
}  // namespace quenlor::strays
