#include "agent/cmd/quenlor/termname.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "quenlor/v1/terminal.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

TEST(TerminalName, FolderAndProgram) {
  struct Case {
    const char* cwd;
    const char* command;
    const char* want;
  } cases[] = {
      {"", "/bin/bash", "Home \u00b7 bash"},
      {"/", "", "Home"},
      {".", "", "Home"},
      {"", "", "Home"},
      {"/home/ann/app", "/usr/bin/zsh", "app \u00b7 zsh"},
      {"/home/ann/app/", "fish", "app \u00b7 fish"},
      {"/home/ann/my project", "", "my project"},
      {"//", "bash", "Home \u00b7 bash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + " | " + c.command);
    EXPECT_EQ(terminalName(c.cwd, c.command), c.want);
  }
  // The separator is space, U+00B7 as UTF-8, space.
  EXPECT_EQ(terminalName("/srv/x", "sh"), std::string("x\x20\xc2\xb7\x20sh"));

  v1::TerminalSessionInfo info;
  info.set_cwd("/home/ann/app");
  info.set_command("/bin/bash");
  EXPECT_EQ(terminalName(info), "app \u00b7 bash");
}

TEST(MirrorExe, IsThisProgramResolved) {
  std::string exe = mirrorExe();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(MirrorCommand, ArgumentList) {
  EXPECT_EQ(mirrorArgs("/opt/q/quenlor", "/home/a/.config/quenlor/config.toml", "t1"),
            (std::vector<std::string>{"/opt/q/quenlor", "--config", "/home/a/.config/quenlor/config.toml", "attach",
                                      "--herdr", "t1"}));
}

TEST(MirrorCommand, TextUsesThisProgramAndQuotes) {
  auto line = mirrorCommand("/home/a/it's/config.toml");
  EXPECT_EQ(line("t1"), "clear; '" + mirrorExe() + "' --config '/home/a/it'\\''s/config.toml' attach --herdr 't1'; exit");
}

// Runs text with /bin/sh -c and the environment given, standard output and
// error discarded; gives the shell's exit status.
int RunShell(const std::string& text, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execle("/bin/sh", "sh", "-c", text.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(MirrorCommand, RealShellPassesTheExactArguments) {
  testsupport::TempDir dir;
  // A stand-in for the program in a folder whose name needs quoting; it
  // records its arguments NUL-separated and ends with status 7.
  std::string program = dir.Write("it's a \"dir\" $HOME/fake `prog`",
                                  "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$OUT\"\nexit 7\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::string out = dir.Join("args");
  std::string marker = dir.Join("after");

  struct Case {
    const char* name;
    std::string config;
    std::string id;
  } cases[] = {
      {"plain", "/home/a/.config/quenlor/config.toml", "0a1b2c"},
      {"single quotes", dir.Join("don't/config's.toml"), "it's"},
      {"shell syntax", "/tmp/$(touch " + marker + ")/c.toml", "x; touch " + marker + " #"},
      {"backslashes and newlines", "/tmp/a\\b\nc.toml", "\\'\\\n"},
      {"empty id", "/c.toml", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    // Whatever follows the command line must not run: the pane's shell ends
    // when the attachment does, with its status.
    std::string text = mirrorCommandLine(program, c.config, c.id) + "\ntouch '" + marker + "'";
    int status = RunShell(text, {"OUT=" + out, "PATH=/usr/bin:/bin", "HOME=/nonexistent"});
    EXPECT_EQ(status, 7);
    auto got = base::ReadFile(out);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(SplitNul(*got), (std::vector<std::string>{"--config", c.config, "attach", "--herdr", c.id}));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

}  // namespace
}  // namespace quenlor::cmd
