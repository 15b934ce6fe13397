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

#include "agent/cmd/quenlor/task_terminal_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::cmd {
namespace {

class HelperTasksE2E : public TaskTerminalTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/my app");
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
    ASSERT_NO_FATAL_FAILURE(StartAgent("dev-helpers", "helper tasks test",
                                       {"PATH=" + tmp_.Join("bin") + ":/usr/bin:/bin", "SHELL=" + shell, "CLAUDECODE=1",
                                        "CLAUDE_CODE_ENTRYPOINT=cli", "CLAUDE_CODE_SESSION_ID=outer", "CLAUDE_PID=42"}));
  }

  std::string fake(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Write("bin/" + name, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string log_;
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
