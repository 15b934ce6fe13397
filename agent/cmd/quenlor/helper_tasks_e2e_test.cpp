// The running agent program opens a chat terminal when a local client asks
// for one with the chat-terminal task: the Claude program (a recording fake
// first on the agent's PATH) resumes the session without the variables of
// an enclosing assistant session and with the agent's guide, then the
// user's login shell takes over, and the done marker reaches the client's
// screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

class HelperTasksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("root");
    std::filesystem::create_directories(root_ + "/my app");
    cfgDir_ = tmp_.Join("cfg");
    const std::string& cfgDir = cfgDir_;
    std::filesystem::create_directories(cfgDir);
    const std::string cfg = cfgDir + "/config.toml";
    ASSERT_TRUE(base::WriteFileAtomic(cfg, "device_id = \"dev-helpers\"\ndevice_token = \"tok\"\napi_url = \"" +
                                               api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n"));
    log_ = tmp_.Join("calls.log");
    // Each fake writes one line: its name, then [argument] for each argument,
    // then "set:" and the clear-list variables it was given.
    const std::string record =
        "#!/bin/sh\nl=\"${0##*/}\"; for a in \"$@\"; do l=\"$l [$a]\"; done; l=\"$l set:\"\n"
        "for v in CLAUDECODE CLAUDE_CODE_ENTRYPOINT CLAUDE_CODE_SESSION_ID CLAUDE_PID; do\n"
        "  eval \"s=\\${$v+1}\"; [ -n \"$s\" ] && l=\"$l $v\"\ndone\nprintf '%s\\n' \"$l\" >> '" +
        log_ + "'\n";
    fake("claude", record + "echo 'fake claude ran'\n");
    const std::string shell = fake("loginsh", record + "case $1 in -lic) exec /bin/sh -c \"$2\" ;; esac\nexit 0\n");
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--config", cfg, "run"},
        std::vector<std::string>{"PATH=" + tmp_.Join("bin") + ":/usr/bin:/bin", "SHELL=" + shell, "CLAUDECODE=1",
                                 "CLAUDE_CODE_ENTRYPOINT=cli", "CLAUDE_CODE_SESSION_ID=outer", "CLAUDE_PID=42"});
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    client_ = std::make_unique<FrameClient>(cfgDir, "helper tasks test");
    ASSERT_TRUE(client_->ready()) << agent_->err();
  }

  std::string fake(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Write("bin/" + name, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  v1::CtlResponse Create(const std::vector<std::string>& args, const std::string& cwd) {
    v1::CtlRequest req;
    auto* c = req.mutable_terminal_create();
    c->set_command("@quenlor-task");
    for (const auto& a : args) c->add_args(a);
    c->set_cwd(cwd);
    auto r = client_->Call(req);
    EXPECT_TRUE(r) << agent_->err();
    return r ? *r : v1::CtlResponse();
  }

  std::string Screen(const std::string& id) {
    v1::CtlRequest req;
    req.mutable_terminal_attach()->set_session_id(id);
    req.mutable_terminal_attach()->set_client("helper tasks test");
    auto r = client_->Call(req);
    EXPECT_TRUE(r && r->has_terminal_attached()) << (r ? r->ShortDebugString() : agent_->err());
    auto out = client_->Stream("term-" + id);
    EXPECT_TRUE(out) << agent_->err();
    return out ? *out : "";
  }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::string root_, cfgDir_, log_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(HelperTasksE2E, AChatTerminalResumesTheSessionThenHandsOverToTheLoginShell) {
  auto created = Create({"chat-terminal", R"({"sessionId":"sess-42","resume":true})"}, "/my app");
  ASSERT_TRUE(created.has_terminal_created()) << created.ShortDebugString();
  const std::string out = Screen(created.terminal_created().session_id());
  EXPECT_NE(out.find("fake claude ran"), std::string::npos) << out;
  EXPECT_NE(out.find("__QUENLOR_DONE_0__"), std::string::npos) << out;
  auto calls = base::ReadFile(log_);
  ASSERT_TRUE(calls.has_value());
  auto lines = base::Split(*calls, '\n');
  ASSERT_EQ(lines.size(), 4u) << *calls;
  // The agent's own environment still carries the variables; the login
  // shell is given them, the Claude program is not.
  EXPECT_TRUE(base::HasPrefix(lines[0], "loginsh [-lic] [")) << lines[0];
  // The project carries no guide of its own: the agent's guide is handed over.
  EXPECT_EQ(lines[1], "claude [--append-system-prompt-file] [" + cfgDir_ + "/guides/QUENLOR.md] [--resume] [sess-42] set:");
  EXPECT_EQ(lines[2], "loginsh [-l] set:");
  EXPECT_EQ(lines[3], "");

  // Refused options and a desk chat on a computer without the assistant
  // bridge come back as errors, and no terminal starts.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"chat-terminal", R"({"sessionId":"-x"})"}, "chat-terminal: \"-x\" isn't a chat session id"},
      {{"chat-desk", R"({"sessionId":"s1","chatId":"c1"})"},
       "Quenlor's chat files aren't on this computer; update the Quenlor desktop app"},
  };
  for (const auto& c : cases) {
    auto r = Create(c.args, "/my app");
    ASSERT_TRUE(r.has_error()) << r.ShortDebugString();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quenlor::cmd
