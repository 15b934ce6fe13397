// The runner of steps for the phone, with the test-only step and a sudo
// stand-in that asks through the prompt it is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "agent/internal/machine/machine.h"
#include "agent/internal/machine/runner.h"
#include "agent/internal/machine/sudo_standin_test.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::machine {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::seconds(60);

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : path_("PATH", dir_.Join("bin") + ":" + base::Getenv("PATH")),
        sudo_log_("SUDO_LOG", dir_.Join("sudo.log")),
        want_("WANT_PASSWORD", "right"),
        done_("QUENLOR_E2E_STEP_DONE", dir_.Join("done")) {
    testing::WriteSudoStandIn(dir_);
    log_fd_ = ::open(dir_.Join("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~ManagerTest() override {
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  std::unique_ptr<Manager> Make(Host host = {}) {
    auto handler = std::make_shared<base::TextHandler>(log_fd_, base::Level::Debug);
    return std::make_unique<Manager>(dir_.Join("config.toml"), base::Logger(handler), std::move(host));
  }

  static std::optional<Step> Find(Manager& m, const std::string& id) {
    for (auto& s : m.List()) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  }
  static bool WaitIdle(Manager& m) {
    return testsupport::WaitUntil([&] { return !m.Busy(); }, kLong);
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv path_, sudo_log_, want_, done_;
  int log_fd_ = -1;
};

TEST_F(ManagerTest, SudoQuestionIsAnsweredAndTheStepEnds) {
  testsupport::ScopedEnv script("QUENLOR_E2E_STEP_SCRIPT",
                                "set -euo pipefail\necho 'Getting ready'\n$SUDO touch \"$QUENLOR_E2E_STEP_DONE\"\n"
                                "echo -e '\\e[1mAll set\\e[0m'\n");
  auto m = Make();
  auto before = Find(*m, "e2e");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, "needed");

  ASSERT_TRUE(m->Run("e2e").has_value());
  EXPECT_TRUE(m->Busy());
  std::optional<Step> asking;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (asking = Find(*m, "e2e")) && asking->prompt; }, kLong));
  EXPECT_EQ(asking->state, "running");
  EXPECT_TRUE(asking->prompt->secret);
  EXPECT_EQ(asking->message, "Getting ready");
  EXPECT_EQ(asking->prompt->text.find("QUENLOR_SUDO"), std::string::npos);
  EXPECT_EQ(m->Run("e2e").error().message(), "E2E step is already running.");

  ASSERT_TRUE(m->Input("e2e", "right").has_value());
  ASSERT_TRUE(WaitIdle(*m));
  auto after = Find(*m, "e2e");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "done");
  EXPECT_EQ(after->message, "All set");
  EXPECT_FALSE(after->prompt);
  EXPECT_EQ(after->error, "");
  EXPECT_EQ(base::ReadFile(dir_.Join("sudo.log")).value_or(""), "right\n");
  EXPECT_FALSE(m->Input("e2e", "again").has_value());
  EXPECT_EQ(m->Run("e2e").error().message(), "E2E step is already set up.");

  std::string log = base::ReadFile(dir_.Join("agent.log")).value_or("");
  EXPECT_NE(log.find("setup step ended"), std::string::npos) << log;
  EXPECT_EQ(log.find("right"), std::string::npos) << log;
}

TEST_F(ManagerTest, WrongPasswordFailsTheStep) {
  testsupport::ScopedEnv script("QUENLOR_E2E_STEP_SCRIPT", "set -e\n$SUDO true\necho unreachable\n");
  auto m = Make();
  ASSERT_TRUE(m->Run("e2e").has_value());
  ASSERT_TRUE(testsupport::WaitUntil([&] { auto s = Find(*m, "e2e"); return s && s->prompt; }, kLong));
  ASSERT_TRUE(m->Input("e2e", "wrong").has_value());
  ASSERT_TRUE(WaitIdle(*m));
  auto s = Find(*m, "e2e");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "needed");
  EXPECT_EQ(s->error, "Sorry, try again. (exit status 1)");
}

TEST_F(ManagerTest, CancelEndsTheScriptsProcessGroup) {
  testsupport::ScopedEnv script("QUENLOR_E2E_STEP_SCRIPT",
                                "sleep 600 &\necho $! > \"$SUDO_LOG.pid\"\necho waiting\nwait\n");
  auto m = Make();
  ASSERT_TRUE(m->Run("e2e").has_value());
  ASSERT_TRUE(testsupport::WaitUntil([&] { auto s = Find(*m, "e2e"); return s && s->message == "waiting"; }, kLong));
  auto pid = base::ParseInt(base::TrimSpace(base::ReadFile(dir_.Join("sudo.log.pid")).value_or("")));
  ASSERT_TRUE(pid);
  EXPECT_FALSE(m->Input("e2e", "x").has_value());  // nothing asked
  ASSERT_TRUE(m->Cancel("e2e").has_value());
  ASSERT_TRUE(WaitIdle(*m));
  auto s = Find(*m, "e2e");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error, "Canceled.");
  // The sleep that the script left running went with its group (it may
  // linger as a zombie until its new parent reaps it).
  EXPECT_TRUE(testsupport::WaitUntil(
      [&]() -> bool {
        auto stat = base::ReadFile("/proc/" + std::to_string(*pid) + "/stat");
        return !stat || stat->find(") Z ") != std::string::npos;
      },
      kLong));
  EXPECT_FALSE(m->Cancel("e2e").has_value());
}

TEST_F(ManagerTest, JobEndsWithItsScriptNotWithWhatItLeftRunning) {
  testsupport::ScopedEnv script("QUENLOR_E2E_STEP_SCRIPT",
                                "sleep 600 &\necho $! > \"$SUDO_LOG.pid\"\necho 'left it running'\n");
  auto m = Make();
  ASSERT_TRUE(m->Run("e2e").has_value());
  ASSERT_TRUE(WaitIdle(*m));
  auto s = Find(*m, "e2e");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message, "left it running");
  EXPECT_EQ(s->error, "");
  auto pid = base::ParseInt(base::TrimSpace(base::ReadFile(dir_.Join("sudo.log.pid")).value_or("")));
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

TEST_F(ManagerTest, RefusesWhatItCannotRun) {
  testsupport::ScopedEnv script("QUENLOR_E2E_STEP_SCRIPT", "echo boom\nexit 3\n");
  auto m = Make();
  EXPECT_EQ(m->Run("nope").error().message(), "unknown setup step \"nope\"");
  EXPECT_EQ(m->Run("clt").error().message(), "this step doesn't apply to this computer");
  EXPECT_EQ(m->Cancel("e2e").error().message(), "that step isn't running");
  ASSERT_TRUE(m->Run("e2e").has_value());
  ASSERT_TRUE(WaitIdle(*m));
  auto s = Find(*m, "e2e");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error, "boom (exit status 3)");
  for (const auto& step : m->List()) {
    EXPECT_NE(step.id, "clt");
    EXPECT_NE(step.id, "android") << "headless-only steps need a headless install";
  }
}

TEST_F(ManagerTest, PartsRunThroughTheHeadlessSetUp) {
  std::atomic<int> started{0};
  std::atomic<bool> running{false};
  Host host;
  host.install_dir = [this] { return dir_.path(); };
  host.toolchain_dir = [this] { return dir_.Join("toolchain"); };
  host.restore_sleep_script = [] { return std::string(); };
  host.start_setup = [&](const std::string& cfg, std::string_view part) -> base::Status {
    EXPECT_EQ(cfg, dir_.Join("config.toml"));
    EXPECT_EQ(part, "android");
    started++;
    running = true;
    return base::Ok();
  };
  host.progress = [&](const std::string&, std::string_view part) {
    PartProgress p;
    if (part == "android" && running) {
      p.running = true;
      p.message = "Downloading the Android SDK";
    }
    return p;
  };
  auto m = Make(host);
  auto before = Find(*m, "android");
  ASSERT_TRUE(before) << "unzip is on this machine, so the step is not blocked";
  EXPECT_EQ(before->state, "needed");
  ASSERT_TRUE(m->Run("android").has_value());
  EXPECT_EQ(started, 1);
  auto s = Find(*m, "android");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, "running");
  EXPECT_EQ(s->message, "Downloading the Android SDK");
  EXPECT_EQ(m->Run("android").error().message(), "Android emulator is already running.");
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(m->Busy());
}

TEST_F(ManagerTest, ProgressLinesBecomeTheMessage) {
  testsupport::ScopedEnv script(
      "QUENLOR_E2E_STEP_SCRIPT",
      "printf '(2/6) Downloading Xcode 16.2\\n\\e[2K 10%%\\r 45%%\\n'\nread -r never\n");
  auto m = Make();
  ASSERT_TRUE(m->Run("e2e").has_value());
  std::optional<Step> s;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return (s = Find(*m, "e2e")) && s->message == "Downloading Xcode 16.2 (2/6) 45%"; }, kLong))
      << (s ? s->message : "");
  ASSERT_TRUE(m->Cancel("e2e").has_value());
  EXPECT_TRUE(WaitIdle(*m));
}

TEST_F(ManagerTest, TellsTheBusyReasonWhileAStepRuns) {
  testsupport::ScopedEnv script("QUENLOR_E2E_STEP_SCRIPT", "echo asking\nread -r never\n");
  auto m = Make();
  EXPECT_FALSE(m->Busy());
  ASSERT_TRUE(m->Run("e2e").has_value());
  EXPECT_TRUE(m->Busy());
  ASSERT_TRUE(m->Cancel("e2e").has_value());
  EXPECT_TRUE(WaitIdle(*m));
}

}  // namespace
}  // namespace quenlor::machine
