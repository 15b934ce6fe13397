// The pure parts of the package: terminal query answers, private-mode
// tracking, environment merging, /proc parsing and the foreground choice.
#include <gtest/gtest.h>

#include "agent/internal/term/proc.h"
#include "agent/internal/term/queries.h"
#include "agent/internal/term/shell.h"
#include "agent/internal/term/view_modes.h"

namespace quenlor::term {
namespace {

TEST(AnswerQueries, RemovesQueriesAndAnswersThem) {
  struct Case {
    const char* name;
    std::string in, out, answers;
  };
  const Case cases[] = {
      {"no escape passes unchanged", "hello\r\n", "hello\r\n", ""},
      {"colour is no query", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m", ""},
      {"device attributes", "a\x1b[cb", "ab", "\x1b[?1;2c"},
      {"device attributes with 0", "\x1b[0c", "", "\x1b[?1;2c"},
      {"known mode", "\x1b[?2004$p", "", "\x1b[?2004;2$y"},
      {"unknown mode", "x\x1b[?9999$py", "xy", "\x1b[?9999;0$y"},
      {"several in order", "\x1b[?25$p-\x1b[c", "-", "\x1b[?25;2$y\x1b[?1;2c"},
      {"absurd number is unknown", "\x1b[?99999999999999999999999$p", "", "\x1b[?99999999999999999999999;0$y"},
      {"leading zeros", "\x1b[?0025$p", "", "\x1b[?25;2$y"},
      {"cut query stays", "\x1b[?2004$", "\x1b[?2004$", ""},
      {"ESC at the very end", "ab\x1b", "ab\x1b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryAnswers r = AnswerQueries(c.in);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(r.answers, c.answers);
  }
}

TEST(ViewModes, PreambleRestoresTheRecordedModes) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  const std::string tail = "\x1b[0m\x1b[2J\x1b[H";
  const Case cases[] = {
      {"nothing seen", {"plain text"}, tail},
      {"alternate screen first, others ascending",
       {"\x1b[?25h\x1b[?1049h", "\x1b[?1l"},
       "\x1b[?1049h\x1b[?1l\x1b[?25h" + tail},
      {"split between pieces", {"abc\x1b[?10", "49h more"}, "\x1b[?1049h" + tail},
      {"several in one sequence", {"\x1b[?1;1000;1006h"}, "\x1b[?1h\x1b[?1000h\x1b[?1006h" + tail},
      {"later setting wins", {"\x1b[?2004h", "\x1b[?2004l"}, "\x1b[?2004l" + tail},
      {"alternate screens 47 and 1047 are not replayed", {"\x1b[?47h\x1b[?1047h"}, tail},
      {"1049 off replays nothing for it", {"\x1b[?1049h\x1b[?1049l"}, tail},
      {"junk parts ignored", {"\x1b[?;x5h\x1b[?12;;h"}, "\x1b[?12h" + tail},
      {"absurd number ignored", {"\x1b[?99999999999999999999h"}, tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModes m;
    for (const auto& p : c.pieces) m.Scan(p);
    EXPECT_EQ(m.Preamble(), c.want);
  }
}

TEST(ViewModes, EndlessDistinctModesStayBounded) {
  ViewModes m;
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "\x1b[?" + std::to_string(100000 + i) + "h";
  m.Scan(s);
  EXPECT_LT(m.Preamble().size(), (ViewModes::kMaxModes + 1) * 16);
}

TEST(Shell, ResolvesTheRequestedProgram) {
  EXPECT_EQ(ResolveShell("sh"), POSIXShell());
  EXPECT_EQ(ResolveShell(""), DefaultShell());
  EXPECT_EQ(ResolveShell("vim"), "vim");
  EXPECT_EQ(ResolveShell("SH"), "SH");
  ShellCommand c = BuildShellCommand("cat", {"-u"});
  EXPECT_EQ(c.program, "cat");
  EXPECT_EQ(c.args, std::vector<std::string>{"-u"});
  EXPECT_EQ(std::count(c.env.begin(), c.env.end(), "TERM=xterm-256color"), 1);
}

TEST(ProcStat, ParsesNamesWithParenthesesAndSpaces) {
  auto st = ParseProcStat("42 (we (ird) name) S 1 42 40 0 -1 4194560");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "we (ird) name");
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->pgrp, 42);
  EXPECT_EQ(st->session, 40);
  EXPECT_FALSE(ParseProcStat("garbage"));
  EXPECT_FALSE(ParseProcStat("1 (x) S"));
}

TEST(ChooseForeground, PrefersAProgramOverItsShell) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"node"}, "node"},
      {{"bash", "npm", "node"}, "npm"},
      {{"sh", "bash"}, "sh"},
      {{"vim", "node"}, "vim"},
      {{"", "sh", "", "python3"}, "python3"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseForeground(c.names), c.want);
}

}  // namespace
}  // namespace quenlor::term
