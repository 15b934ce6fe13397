#include "agent/internal/deskterm/deskterm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::deskterm {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

/// A terminal program that records each call's arguments, one per line, in
/// <its folder>/<its name>.calls, one block per call ended by "--end--".
std::string FakeTerminal(const TempDir& dir, const std::string& name) {
  std::string p = dir.Write(name,
                            "#!/bin/sh\n"
                            "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --end--; } >> \"$0.calls\"\n");
  chmod(p.c_str(), 0755);
  return p;
}

/// The recorded calls once count calls have finished.
std::vector<Lines> Calls(const std::string& program, size_t count) {
  std::vector<Lines> calls;
  testsupport::WaitUntil([&] {
    auto data = base::ReadFile(program + ".calls");
    if (!data) return false;
    calls.assign(1, {});
    for (auto& line : base::Split(*data, '\n')) {
      if (line == "--end--") {
        calls.emplace_back();
      } else if (!line.empty()) {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls.size() >= count;
  });
  return calls;
}

class DesktermTest : public ::testing::Test {
 protected:
  DesktermTest() : path_("PATH", bin_.path() + ":/usr/bin:/bin"), terminal_("TERMINAL", nullptr) {}
  TempDir bin_;
  ScopedEnv path_, terminal_;
};

TEST_F(DesktermTest, OpensTheCommandInANewWindowWithItsTitle) {
  const std::string term = FakeTerminal(bin_, "x-terminal-emulator");
  ASSERT_TRUE(Open({"/opt/quenlor", "attach", "0123abcd"}, "Quenlor terminal"));
  EXPECT_EQ(Calls(term, 1),
            (std::vector<Lines>{{"-T", "Quenlor terminal", "-e", "/opt/quenlor", "attach", "0123abcd"}}));
}

TEST_F(DesktermTest, TheUsersTerminalWinsWhenItCanBeFound) {
  const std::string fallback = FakeTerminal(bin_, "x-terminal-emulator");
  const std::string mine = FakeTerminal(bin_, "my-term");
  {
    ScopedEnv t("TERMINAL", "my-term");
    ASSERT_TRUE(Open({"top"}, "t"));
    EXPECT_EQ(Calls(mine, 1), (std::vector<Lines>{{"-T", "t", "-e", "top"}}));
  }
  {
    ScopedEnv t("TERMINAL", "no-such-term");
    ASSERT_TRUE(Open({"top"}, "t"));
    EXPECT_EQ(Calls(fallback, 1).size(), 1u);
  }
}

TEST_F(DesktermTest, FailuresStartNothing) {
  const std::string term = FakeTerminal(bin_, "x-terminal-emulator");
  auto st = Open({}, "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nothing to run");
  ASSERT_TRUE(Open({"after"}, "t"));
  EXPECT_EQ(Calls(term, 1), (std::vector<Lines>{{"-T", "t", "-e", "after"}})) << "the empty command started nothing";

  ScopedEnv path("PATH", "/nonexistent");
  st = Open({"x"}, "t");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no terminal program found"), std::string::npos) << st.error().message();
}

TEST_F(DesktermTest, AStartFailureIsReportedWithTheSystemsText) {
  std::string bad = bin_.Write("x-terminal-emulator", "not a program and no #! line\n");
  chmod(bad.c_str(), 0755);
  auto st = Open({"x"}, "t");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exec format error"), std::string::npos) << st.error().message();
}

TEST(WindowsLaunch, ATabOfWindowsTerminalElseTheStartCommand) {
  const std::vector<std::string> cmd{"C:\\q\\quenlor.exe", "attach", "id"};
  Launch wt = WindowsLaunch(true, cmd, "Quenlor terminal");
  EXPECT_EQ(wt.program, "wt.exe");
  EXPECT_EQ(wt.args, (Lines{"new-tab", "--title", "Quenlor terminal", "--", "C:\\q\\quenlor.exe", "attach", "id"}));
  Launch start = WindowsLaunch(false, cmd, "Quenlor terminal");
  EXPECT_EQ(start.program, "cmd.exe");
  EXPECT_EQ(start.args, (Lines{"/c", "start", "Quenlor terminal", "C:\\q\\quenlor.exe", "attach", "id"}));
}

}  // namespace
}  // namespace quenlor::deskterm
