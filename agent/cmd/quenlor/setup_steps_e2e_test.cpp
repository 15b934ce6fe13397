// The `setup <step>` command of the real program for the computer set-up
// steps: a step already done here, an unknown one, and the test-only step
// whose script the test gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/exec/lookpath.h"
#include "agent/internal/machine/sudo_standin_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/json.h"
#include "testsupport/closed_port.h"
#include "testsupport/headless_install.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

class SetupStepsE2E : public ::testing::Test {
 protected:
  std::string Config() const { return dir_.Join("config.toml"); }
  base::Output Setup(const std::string& step, const std::vector<std::string>& env = {}) {
    return RunAgentCommand({"--config", Config(), "setup", step}, dir_.path(), env);
  }
  base::Output SetupWith(const std::string& program, const std::string& step, const std::vector<std::string>& env) {
    base::Command cmd;
    cmd.program = program;
    cmd.args = {"--config", Config(), "setup", step};
    cmd.env = AgentEnv(env);
    auto out = base::RunCapture(cmd, std::chrono::seconds(120));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : base::Output{};
  }
  testsupport::TempDir dir_;
};

TEST_F(SetupStepsE2E, StepsThisComputerHasOrDoesNotKnow) {
  auto unknown = Setup("CLT");
  EXPECT_NE(unknown.status.code, 0);
  EXPECT_NE(unknown.err.find("unknown setup step \"CLT\""), std::string::npos) << unknown.err;

  auto mac = Setup("xcode_license");
  EXPECT_NE(mac.status.code, 0);
  EXPECT_NE(mac.err.find("this step doesn't apply to this computer"), std::string::npos) << mac.err;

  for (const char* program : {"git", "unzip", "curl", "make", "g++", "python3"}) {
    if (!exec::LookPath(program, {"PATH=" + base::Getenv("PATH")})) {
      GTEST_SKIP() << program << " is not on this machine's PATH";
    }
  }
  auto packages = Setup("packages");
  EXPECT_EQ(packages.status.code, 0) << packages.err;
  EXPECT_EQ(packages.out, "System packages is already set up.\n");
}

TEST_F(SetupStepsE2E, TestStepRunsItsScriptInTheTerminal) {
  std::string done = dir_.Join("done");
  std::vector<std::string> env = {
      "QUENLOR_E2E_STEP_SCRIPT=echo \"ran sudo=$SUDO hints=$HOMEBREW_NO_ENV_HINTS\"; read -r answer; "
      "echo \"read $answer\"; touch \"$QUENLOR_E2E_STEP_DONE\"",
      "QUENLOR_E2E_STEP_DONE=" + done,
  };
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"--config", Config(), "setup", "e2e"};
  cmd.env = AgentEnv(env);
  base::CaptureOptions o;
  o.timeout = std::chrono::seconds(120);
  o.input = "typed\n";
  auto first = base::RunCapture(cmd, o);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status.code, 0) << first->err;
  EXPECT_EQ(first->out, "ran sudo=sudo hints=1\nread typed\n");
  EXPECT_TRUE(base::FileExists(done));

  auto again = Setup("e2e", env);
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(again.out, "E2E step is already set up.\n");

  ::unlink(done.c_str());
  auto failing = Setup("e2e", {"QUENLOR_E2E_STEP_SCRIPT=echo broke >&2; exit 7", "QUENLOR_E2E_STEP_DONE=" + done});
  EXPECT_NE(failing.status.code, 0);
  EXPECT_NE(failing.err.find("broke"), std::string::npos) << failing.err;
  EXPECT_NE(failing.err.find("exit status 7"), std::string::npos) << failing.err;
}

TEST_F(SetupStepsE2E, SleepOnAHeadlessInstallGoesToItsInstaller) {
  auto install = testsupport::MakeHeadlessInstall(dir_.path(), QUENLOR_AGENT_BIN);
  ASSERT_TRUE(install.has_value()) << install.error().message();
  // A computer that boots into a desktop and whose suspend is not masked.
  std::string systemctl = dir_.Write("bin/systemctl", "#!/bin/sh\n[ \"$1\" = get-default ] || exit 1\necho graphical.target\n");
  ::chmod(systemctl.c_str(), 0755);
  std::vector<std::string> env = {"PATH=" + dir_.Join("bin") + ":" + base::Getenv("PATH")};

  auto run = SetupWith(install->program, "sleep", env);
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out, "Adding power\n");
  EXPECT_EQ(base::ReadFile(install->calls).value_or(""), "--add power\n");

  // The installer left its restore script: the settings are in place.
  ASSERT_TRUE(base::WriteFileAtomic(install->dir + "/restore-sleep-settings.sh", "#!/bin/sh\n", 0755).has_value());
  auto again = SetupWith(install->program, "sleep", env);
  EXPECT_EQ(again.status.code, 0) << again.err;
  EXPECT_EQ(again.out, "Stay awake is already set up.\n");
  EXPECT_EQ(base::ReadFile(install->calls).value_or(""), "--add power\n");
}

// The phone's Computer setup screen: it runs the test-only step, sees sudo's
// question as a secret prompt, answers it and sees the step done.
TEST_F(SetupStepsE2E, PhoneRunsAStepAndAnswersSudo) {
  const std::string password = "pass-7f3a9c";
  machine::testing::WriteSudoStandIn(dir_);
  std::string cfg_dir = dir_.Join("cfg");
  testsupport::ClosedPort api;
  dir_.Write("cfg/config.toml", AgentConfig("dev-setup", api.URL(), dir_.Join("cfg")));
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<FrameClient> client;
  ASSERT_NO_FATAL_FAILURE(StartWithClient(
      cfg_dir,
      {"PATH=" + dir_.Join("bin") + ":" + base::Getenv("PATH"), "WANT_PASSWORD=" + password,
       "QUENLOR_E2E_STEP_SCRIPT=set -e; echo 'Preparing'; $SUDO touch \"$QUENLOR_E2E_STEP_DONE\"; echo 'Finished'",
       "QUENLOR_E2E_STEP_DONE=" + dir_.Join("done")},
      "setup test", false, agent, client));

  auto step = [&](const std::string& op, const std::string& body) -> nlohmann::json {
    auto a = WorkspacesCall(*client, *agent, op, body);
    EXPECT_EQ(a.error, "") << op;
    auto j = base::ParseJSON(a.json);
    if (!j) return nullptr;
    for (const auto& s : (*j)["steps"]) {
      if (s.value("id", "") == "e2e") return s;
    }
    return nullptr;
  };
  EXPECT_EQ(step("setup_list", "{}").value("state", ""), "needed");
  ASSERT_FALSE(step("setup_run", R"({"id":"e2e"})").is_null());
  nlohmann::json asking;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        asking = step("setup_list", "{}");
        return asking.is_object() && asking.contains("prompt");
      },
      std::chrono::seconds(60)))
      << agent->err();
  EXPECT_EQ(asking["state"], "running");
  EXPECT_EQ(asking["message"], "Preparing");
  EXPECT_EQ(asking["prompt"]["secret"], true);

  ASSERT_FALSE(step("setup_input", R"({"id":"e2e","value":")" + password + "\"}").is_null());
  nlohmann::json done;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        done = step("setup_list", "{}");
        return done.is_object() && done.value("state", "") == "done";
      },
      std::chrono::seconds(60)))
      << done.dump() << agent->err();
  EXPECT_EQ(done.value("message", ""), "Finished");
  EXPECT_TRUE(base::FileExists(dir_.Join("done")));
  EXPECT_EQ(agent->err().find(password), std::string::npos);
}

}  // namespace
}  // namespace quenlor::cmd
