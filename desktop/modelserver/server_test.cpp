#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/modelserver/modelserver.h"
#include "desktop/store/store.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/child_processes.h"
#include "testsupport/closed_port.h"
#include "testsupport/ollama_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::modelserver {
namespace {

TEST(ReadLlmSettings, ParallelCount) {
  struct Case {
    std::optional<std::string> file;  // none: no file
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1},
      {"", 1},
      {"not json", 1},
      {"[3]", 1},
      {"{}", 1},
      {R"({"ollama_parallel":0})", 1},
      {R"({"ollama_parallel":1})", 1},
      {R"({"ollama_parallel":3})", 3},
      {R"({"ollama_parallel":8})", 8},
      {R"({"ollama_parallel":12})", 8},
      {R"({"ollama_parallel":18446744073709551615})", 8},
      {R"({"ollama_parallel":-2})", 1},
      {R"({"ollama_parallel":2.5})", 1},
      {R"({"ollama_parallel":4.0})", 1},
      {R"({"ollama_parallel":"4"})", 1},
      {R"({"ollama_parallel":null})", 1},
      {R"({"other":5,"ollama_parallel":5})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    testsupport::TempDir dir;
    if (c.file) dir.Write("local-llm.json", *c.file);
    EXPECT_EQ(ReadLlmSettings(dir.path()), c.want);
  }
}

TEST(WriteLlmStatus, MembersInOrder) {
  LlmStatus s{true, false, "http://127.0.0.1:11434", 11434};
  EXPECT_EQ(WriteLlmStatus(s),
            R"({"installed":true,"serving":false,"endpoint":"http://127.0.0.1:11434","port":11434})");
  EXPECT_EQ(BaseUrl(4321), "http://127.0.0.1:4321");
}

// The stand-in server program installed in the toolchain, started by Llm
// on a port of the test's own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm_ = std::make_unique<Llm>(Llm::Deps{port_.Port(), [this] { return config_.path(); }, [this] { allowed_++; }});
  }
  void TearDown() override {
    llm_->StopAndWait();
    llm_.reset();
    std::error_code ec;
    std::filesystem::remove_all(store::OllamaDir(), ec);
  }
  void Install() { testsupport::WriteOllamaFolder(store::OllamaDir(), testsupport::OllamaStandinSpec{}); }
  bool Alive() { return OllamaAlive(port_.Port()); }
  bool WaitAlive() {
    return testsupport::WaitUntil([&] { return Alive(); });
  }
  // Whether the process still exists (a zombie counts: not reaped yet).
  static bool Exists(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }
  // Whether the process has ended and waits to be reaped.
  static bool IsZombie(int64_t pid) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
  }
  // Our children that run "serve".
  static std::vector<int64_t> ServeChildren() { return testsupport::ChildrenWithWord("serve"); }

  testsupport::TempDir config_;
  testsupport::HeldPort port_;
  std::atomic<int> allowed_{0};
  std::unique_ptr<Llm> llm_;
};

TEST_F(ServerTest, StartWithoutInstallRunsTheAllowStepAndFails) {
  auto st = llm_->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Ollama is not installed");
  EXPECT_EQ(allowed_.load(), 1);
  EXPECT_EQ(llm_->HeldPid(), 0);
  llm_->Stop();  // nothing held: nothing happens
  llm_->Restart();
  EXPECT_EQ(llm_->HeldPid(), 0);
}

TEST_F(ServerTest, ServesWithItsEnvironmentAndStartsAgainAfterACrash) {
  Install();
  config_.Write("local-llm.json", R"({"ollama_parallel":3})");
  ASSERT_TRUE(llm_->Start());
  ASSERT_TRUE(WaitAlive());
  int64_t pid = llm_->HeldPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(llm_->HoldsRunning());

  auto environ = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  ASSERT_TRUE(environ);
  std::set<std::string> env;
  for (const auto& e : base::Split(*environ, '\0')) env.insert(e);
  EXPECT_TRUE(env.count("OLLAMA_HOST=127.0.0.1:" + std::to_string(port_.Port())));
  EXPECT_TRUE(env.count("OLLAMA_MODELS=" + store::OllamaModelsDir()));
  EXPECT_TRUE(env.count("OLLAMA_NUM_PARALLEL=3"));
  EXPECT_TRUE(env.count("OLLAMA_MAX_LOADED_MODELS=2"));

  // A start while it runs starts nothing.
  ASSERT_TRUE(llm_->Start());
  EXPECT_EQ(llm_->HeldPid(), pid);

  // Killed from outside: seen, and a start serves again.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // Waited for from outside (HoldsRunning would drop the child itself):
  // the start alone must see that it has ended. Its listener goes with its
  // last thread, which may be a moment after the leader shows as ended.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return IsZombie(pid) && !Alive(); }));
  ASSERT_TRUE(llm_->Start());
  ASSERT_TRUE(WaitAlive());
  int64_t again = llm_->HeldPid();
  EXPECT_NE(again, pid);

  // Stop asks it to end and reaps it in the background.
  llm_->Stop();
  EXPECT_EQ(llm_->HeldPid(), 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Exists(again); }));
  EXPECT_FALSE(Alive());
}

TEST_F(ServerTest, TwoStartsAtOnceLeaveOneChild) {
  Install();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      if (llm_->Start()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  ASSERT_TRUE(WaitAlive());
  EXPECT_EQ(ServeChildren(), (std::vector<int64_t>{llm_->HeldPid()}));
}

TEST_F(ServerTest, StopAndWaitAndRestart) {
  Install();
  ASSERT_TRUE(llm_->Start());
  ASSERT_TRUE(WaitAlive());
  int64_t first = llm_->HeldPid();

  llm_->Restart();
  int64_t second = llm_->HeldPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(Exists(first));  // ended and reaped before the new one started
  ASSERT_TRUE(WaitAlive());

  llm_->StopAndWait();
  EXPECT_EQ(llm_->HeldPid(), 0);
  EXPECT_FALSE(Exists(second));
  EXPECT_FALSE(Alive());

  // With none held, a restart starts nothing.
  llm_->Restart();
  EXPECT_EQ(llm_->HeldPid(), 0);
}

TEST_F(ServerTest, StartWaitsForAChildStillEnding) {
  Install();
  ASSERT_TRUE(llm_->Start());
  ASSERT_TRUE(WaitAlive());
  int64_t old = llm_->HeldPid();
  // Stopped, the child can't act on the request to end: it keeps the port.
  ASSERT_EQ(::kill(static_cast<pid_t>(-old), SIGSTOP), 0);
  llm_->Stop();

  // Lets the old child go on (and end) once a second server child shows up,
  // or after a while when none does.
  std::atomic<bool> overlapped{false};
  std::thread resume([&] {
    overlapped = testsupport::WaitUntil([&] { return ServeChildren().size() >= 2; }, std::chrono::milliseconds(300));
    ::kill(static_cast<pid_t>(-old), SIGCONT);
  });
  ASSERT_TRUE(llm_->Start());
  resume.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(Exists(old));
  int64_t fresh = llm_->HeldPid();
  EXPECT_NE(fresh, old);
  ASSERT_TRUE(WaitAlive());
  EXPECT_TRUE(llm_->HoldsRunning());
}

TEST_F(ServerTest, HoldKeepsOtherStartsAwayButNotStop) {
  Install();
  ASSERT_TRUE(llm_->Start());
  ASSERT_TRUE(WaitAlive());
  int64_t first = llm_->HeldPid();

  auto hold = llm_->StopAndHold();
  EXPECT_EQ(llm_->HeldPid(), 0);
  EXPECT_FALSE(Exists(first));  // ended and reaped before the hold was given

  // Another caller's start waits for the hold to go.
  std::atomic<bool> started{false};
  base::Status other_status = base::Ok();
  std::thread other([&] {
    other_status = llm_->Start();
    started = true;
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return allowed_.load() == 2; }));  // inside Start

  // Within the hold, starting and stopping work; Stop is not kept waiting.
  ASSERT_TRUE(hold->Spawn());
  int64_t within = llm_->HeldPid();
  ASSERT_GT(within, 0);
  ASSERT_TRUE(WaitAlive());
  hold->StopAndWait();
  EXPECT_FALSE(Exists(within));
  ASSERT_TRUE(hold->Spawn());
  llm_->Stop();
  EXPECT_EQ(llm_->HeldPid(), 0);
  EXPECT_FALSE(started.load());
  EXPECT_TRUE(ServeChildren().size() <= 1);  // only the one Stop is ending

  hold.reset();
  other.join();
  EXPECT_TRUE(other_status);
  ASSERT_TRUE(WaitAlive());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServeChildren() == std::vector<int64_t>{llm_->HeldPid()}; }));
}

TEST_F(ServerTest, OneHoldAtATime) {
  auto first = llm_->StopAndHold();  // nothing runs: a hold all the same
  std::atomic<bool> second_held{false};
  std::unique_ptr<Llm::Hold> second;
  std::thread holder([&] {
    second = llm_->StopAndHold();
    second_held = true;
  });
  EXPECT_FALSE(second_held.load());
  first.reset();
  holder.join();
  EXPECT_TRUE(second_held.load());
  second.reset();
}

}  // namespace
}  // namespace quenlor::desktop::modelserver
