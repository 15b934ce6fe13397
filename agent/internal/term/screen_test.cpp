#include "agent/internal/term/screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/utf8.h"
#include "testsupport/tempdir.h"

namespace quenlor::term {
namespace {

using Lines = std::vector<std::string>;

std::string Esc(std::string_view rest) {
  std::string s(1, '\x1b');
  s.append(rest);
  return s;
}

size_t TotalBytes(const Lines& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

TEST(PlainLines, RendersOverwritesMovesAndDropsControls) {
  struct Case {
    const char* name;
    std::string in;
    Lines want;
  };
  const Case cases[] = {
      {"carriage return overwrites", "abc\rX\n", {"Xbc"}},
      {"backspaces", "abc\b\bX", {"aXc"}},
      {"backspace stops at column 0", "\b\ba", {"a"}},
      {"progress bar", "10%\r55%\r100%\n", {"100%"}},
      {"erase whole line in the middle", "abc" + Esc("[2K") + "de\n", {"   de"}},
      {"erase to end with column at 1", "abc\r" + Esc("[C") + Esc("[K"), {"a"}},
      {"colours leave no trace", Esc("[1;31m") + "red" + Esc("[0m") + " plain", {"red plain"}},
      {"title ending with BEL", Esc("]0;my title\a") + "x", {"x"}},
      {"title ending with ESC backslash", Esc("]0;my title") + Esc("\\") + "x", {"x"}},
      {"private mode changes nothing", "ab" + Esc("[?25l") + "c", {"abc"}},
      {"tab is one blank without stops", "abc\td", {"abc d"}},
      {"empty and blank lines are dropped", "a\n\n   \n\t\nb\r\n", {"a", "b"}},
      {"trailing blanks removed", "a   \t\n", {"a"}},
      {"unicode blank line dropped", "\xC2\xA0\xE3\x80\x80\n", {}},
      {"multi-byte characters are one column", "h\xC3\xA9llo\r" + Esc("[4C") + "O", {"h\xC3\xA9llO"}},
      {"invalid UTF-8 is one U+FFFD per byte", "a\xFF\xC3z", {"a\xEF\xBF\xBD\xEF\xBF\xBDz"}},
      {"character set designation is skipped", Esc("(B") + "ab", {"ab"}},
      {"DCS string is skipped", Esc("Pzz") + Esc("\\") + "ok", {"ok"}},
      {"other escapes take two bytes", Esc("=") + Esc("7") + "ok", {"ok"}},
      {"cursor up and absolute moves are ignored", "ab" + Esc("[5A") + Esc("[3;4H") + "c", {"abc"}},
      {"unfinished CSI at the end", "ab" + Esc("[12"), {"ab"}},
      {"unfinished OSC swallows the rest", "ab" + Esc("]0;title\nmore"), {"ab"}},
      {"lone ESC at the end", "ab\x1b", {"ab"}},
      {"DEL and other controls ignored",
       "a\x7f\x01\x0e"
       "b",
       {"ab"}},
      {"column past the end pads with blanks", "ab" + Esc("[5G") + "c", {"ab  c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainLines(c.in), c.want);
  }
}

TEST(ApplyCSI, EditsTheCurrentLine) {
  struct Case {
    const char* name;
    std::u32string line;
    size_t column;
    std::string seq;
    std::u32string want_line;
    size_t want_column;
  };
  const Case cases[] = {
      {"insert blanks", U"abcd", 1, "2@", U"a  bcd", 1},
      {"insert outside the line does nothing", U"ab", 5, "2@", U"ab", 5},
      {"forward may pass the end", U"ab", 1, "5C", U"ab", 6},
      {"forward without a number is one", U"ab", 1, "C", U"ab", 2},
      {"back stops at 0", U"abc", 2, "9D", U"abc", 0},
      {"to column", U"abc", 0, "3G", U"abc", 2},
      {"to column 0 means 1", U"abc", 2, "0G", U"abc", 0},
      {"erase to end", U"abcdef", 2, "K", U"ab", 2},
      {"erase to end past the line", U"ab", 4, "0K", U"ab", 4},
      {"erase before the column", U"abcdef", 2, "1K", U"  cdef", 2},
      {"erase all", U"abcdef", 2, "2J", U"", 2},
      {"erase with a large number is erase all", U"abc", 1, "77K", U"", 1},
      {"delete characters", U"abcdef", 1, "2P", U"adef", 1},
      {"delete more than there are", U"abcdef", 4, "10P", U"abcd", 4},
      {"erase characters", U"abcdef", 1, "2X", U"a  def", 1},
      {"erase characters only those that exist", U"abc", 1, "9X", U"a  ", 1},
      {"only the first number counts", U"abcdef", 0, "2;4P", U"cdef", 0},
      {"leading separator makes the number 0", U"abcdef", 0, ";4P", U"bcdef", 0},
      {"private sequences change nothing", U"abc", 1, "?2K", U"abc", 1},
      {"> sequences change nothing", U"abc", 1, ">1P", U"abc", 1},
      {"colours change nothing", U"abc", 1, "1;31m", U"abc", 1},
      {"empty sequence changes nothing", U"abc", 1, "", U"abc", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderLine l{.chars = c.line, .column = c.column};
    ApplyCSI(c.seq, l);
    EXPECT_TRUE(l.chars == c.want_line);
    EXPECT_EQ(l.column, c.want_column);
  }
}

TEST(SkipEscape, FindsTheEndOfEachKind) {
  struct Case {
    std::string text;
    size_t i;
    size_t want;
  };
  const Case cases[] = {
      {"\x1b", 0, 1},
      {"ab\x1b", 2, 3},
      {"\x1b(Bx", 0, 3},
      {"\x1b(", 0, 2},
      {"\x1b]0;t\ax", 0, 6},
      {"\x1b]0;t\x1b\\x", 0, 7},
      {"\x1b]0;t", 0, 5},
      {"\x1b_apc\x1b\\", 0, 7},
      {"\x1b^pm\a", 0, 5},
      {"\x1b[1;31mx", 0, 7},
      {"\x1b[?25lx", 0, 6},
      {"\x1b[12", 0, 4},
      {"\x1b=x", 0, 2},
      {"x\x1b"
       "7y",
       1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(SkipEscape(c.text, c.i), c.want);
  }
}

// A program's output may carry absurd parameters; none may cost memory in
// proportion to the number.
TEST(PlainLines, ClampsAbsurdParameters) {
  const std::string huge = "99999999999999999999999999999999";  // overflows any integer type
  struct Case {
    const char* name;
    std::string in;
    size_t max_chars;  // of the only line
  };
  const Case cases[] = {
      {"column far right", Esc("[999999999G") + "x", kMaxColumn + 1},
      {"column overflowing", Esc("[" + huge + "G") + "x", kMaxColumn + 1},
      {"forward far right", "a" + Esc("[999999999C") + "x", kMaxColumn + 1},
      {"forward overflowing", "a" + Esc("[" + huge + "C") + "x", kMaxColumn + 1},
      {"insert huge", "abc\r" + Esc("[999999999@"), kMaxColumn + 3},
      {"insert overflowing", "abc\r" + Esc("[" + huge + "@"), kMaxColumn + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines got = PlainLines(c.in);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), c.max_chars);
    EXPECT_GT(got[0].size(), 1u);
  }
  // Counts that shrink or move left stay harmless.
  EXPECT_EQ(PlainLines("abcdef" + Esc("[" + huge + "D") + "X"), Lines{"Xbcdef"});
  EXPECT_EQ(PlainLines("abcdef\r" + Esc("[2C") + Esc("[" + huge + "P")), Lines{"ab"});
  EXPECT_EQ(PlainLines("abcdef\r" + Esc("[2C") + Esc("[" + huge + "X") + "\rZ"), Lines{"Zb"});
}

TEST(PlainLines, RepeatedHostileMovesStayWithinTheBudget) {
  // Each 12-byte line would otherwise be a 4 KiB line of blanks.
  std::string in;
  for (int i = 0; i < 50000; ++i) in += Esc("[4096G") + "x\r\n" + Esc("[9@");
  for (int i = 0; i < 50000; ++i) in += "ab\r" + Esc("[9999@") + "\n";
  Lines got = PlainLines(in);
  EXPECT_LE(TotalBytes(got), 5 * in.size() + 64 * 1024);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.back().substr(got.back().size() - 2), "ab");
}

TEST(PlainLines, RandomBytesNeverBreakIt) {
  std::mt19937 rng(7);
  // Bytes biased towards the ones the renderer treats specially.
  const std::string special = "\x1b[]();?0123456789@CDGJKPXm\a\b\t\n\r\\\x80\xC3\xE2\xFF";
  std::string in;
  for (int i = 0; i < 1 << 20; ++i) {
    in += (rng() % 2) ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
  }
  Lines got = PlainLines(in);
  EXPECT_LE(TotalBytes(got), 5 * in.size() + 64 * 1024);
  for (const auto& l : got) {
    ASSERT_TRUE(base::ValidUTF8(l));
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.find('\x1b'), std::string::npos);
  }
}

// 2 MiB of output that edits a long line far from its end: were the line
// kept as one string, every edit would shift or blank the whole line and one
// render would cost minutes. The bound only catches such a blow-up: a render
// takes a second or two in a loaded sanitizer build.
TEST(PlainLines, EditBombsRenderInLinearTime) {
  const std::string long_line(1u << 20, 'a');
  auto bomb = [&](std::string_view first, std::string_view unit) {
    std::string in = long_line;
    in += first;
    while (in.size() < (2u << 20)) in += unit;
    return in + "\r\nend\n";
  };
  std::string plain;
  for (int i = 0; plain.size() < (2u << 20); ++i)
    plain += Esc("[32m") + "ok" + Esc("[0m") + " line " + std::to_string(i) + " of ordinary output, a few words long\r\n";
  plain += "end\n";
  struct Case {
    const char* name;
    std::string in;
  };
  const Case cases[] = {
      {"erase", bomb("", "\r" + Esc("[99999999X") + Esc("[99999999C") + Esc("[1K"))},
      {"insert", bomb("\r", Esc("[2@"))},
      {"delete", bomb("\r", Esc("[P"))},
      {"cursor moves", bomb("", "\rb" + Esc("[7C") + "c" + Esc("[500000G") + "d" + Esc("[3D") + "\be" + Esc("[2C") + "\xC3\xA9")},
      {"plain text", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    Lines got = PlainLines(c.in);
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("render of the %s bomb (%zu bytes): %lld ms\n", c.name, c.in.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(30));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "end");
  }
}

// Recorded from an interactive bash (PS1 with a title and colours) in a
// pseudo-terminal, 80x24: cd, ls --color=always, printf of a status report.
const std::string kBashSession =
    "\x1b[?2004h\x1b]0;root@vm: /tmp/hs\a\x1b[01;32muser@host\x1b[00m:\x1b[01;34m/tmp/hs\x1b[00m# cd /tmp/"
    "hs/d\r\n"
    "\x1b[?2004l\r\x1b[?2004h\x1b]0;root@vm: /tmp/hs/d\a\x1b[01;32muser@host\x1b[00m:\x1b[01;34m/tmp/hs/d\x1b"
    "[00m# ls --color=always\r\n"
    "\x1b[?2004l\rplain.txt  \x1b[0m\x1b[01;32mrun.sh\x1b[0m  \x1b[01;34msub\x1b[0m\r\n"
    "\x1b[?2004h\x1b]0;root@vm: /tmp/hs/d\a\x1b[01;32muser@host\x1b[00m:\x1b[01;34m/tmp/hs/d\x1b[00m# prin"
    "tf \"\\033]7501;state=busy\\007hi\\n\"\r\n"
    "\x1b[?2004l\r\x1b]7501;state=busy\ahi\r\n"
    "\x1b[?2004h\x1b]0;root@vm: /tmp/hs/d\a\x1b[01;32muser@host\x1b[00m:\x1b[01;34m/tmp/hs/d\x1b[00m# exit"
    "\r\n"
    "\x1b[?2004l\rexit\r\n";

// Recorded from vim -u NONE in an 80x24 pseudo-terminal: insert "hello
// world", then :q!. Full-screen redraws with absolute moves, the alternate
// screen, terminal queries and a DCS string.
const std::string kVimSession =
    "\x1b[?1049h\x1b[22;0;0t\x1b[>4;2m\x1b[?1h\x1b=\x1b[?2004h\x1b[?1004h\x1b[1;24r\x1b[?12h\x1b[?12l\x1b["
    "22;2t\x1b[22;1t\x1b[27m\x1b[23m\x1b[29m\x1b[m\x1b[H\x1b[2J\x1b[?25l\x1b[24;1H\"/tmp/hs/d/plain.txt\" "
    "0L, 0B\x1b[2;1H\xe2\x96\xbd\x1b[6n\x1b[2;1H  \x1b[3;1H\x1bPzz\x1b\\\x1b[0%m\x1b[6n\x1b[3;1H          "
    " \x1b[1;1H\x1b[>c\x1b]10;?\a\x1b]11;?\a\x1b[2;1H\x1b[94m~                                            "
    "                                   \x1b[3;1H~                                                        "
    "                       \x1b[4;1H~                                                                    "
    "           \x1b[5;1H~                                                                               \x1b"
    "[6;1H~                                                                               \x1b[7;1H~      "
    "                                                                         \x1b[8;1H~                  "
    "                                                             \x1b[9;1H~                              "
    "                                                 \x1b[10;1H~                                         "
    "                                      \x1b[11;1H~                                                    "
    "                           \x1b[12;1H~                                                               "
    "                \x1b[13;1H~                                                                          "
    "     \x1b[14;1H~                                                                               \x1b[1"
    "5;1H~                                                                               \x1b[16;1H~      "
    "                                                                         \x1b[17;1H~                 "
    "                                                              \x1b[18;1H~                            "
    "                                                   \x1b[19;1H~                                       "
    "                                        \x1b[20;1H~                                                  "
    "                             \x1b[21;1H~                                                             "
    "                  \x1b[22;1H~                                                                        "
    "       \x1b[23;1H~                                                                               \x1b"
    "[1;1H\x1b[?25h\x1b[?4m\x1b[?25l\x1b[m\x1b[24;1H\x1b[1m-- INSERT --\x1b[m\x1b[24;13H\x1b[K\x1b[24;1H\x1b"
    "[K\x1b[1;11H\rhello world\x1b[24;1H\x1b[1m-- INSERT --\x1b[1;12H\x1b[?25h\x1b[?25l\x1b[m\x1b[24;1H\x1b"
    "[K\x1b[1;11H\x1b[?25h\x1b[?25l\x1b[24;1H:q!\r\x1b[?2004l\x1b[>4;m\x1b[23;2t\x1b[23;1t\x1b[24;1H\x1b[K"
    "\x1b[24;1H\x1b[?1004l\x1b[?2004l\x1b[?1l\x1b>\x1b[?1049l\x1b[23;0;0t\x1b[?25h\x1b[>4;m";

TEST(PlainLines, RecordedBashSession) {
  EXPECT_EQ(PlainLines(kBashSession), (Lines{
                                          "user@host:/tmp/hs# cd /tmp/hs/d",
                                          "user@host:/tmp/hs/d# ls --color=always",
                                          "plain.txt  run.sh  sub",
                                          "user@host:/tmp/hs/d# printf \"\\033]7501;state=busy\\007hi\\n\"",
                                          "hi",
                                          "user@host:/tmp/hs/d# exit",
                                          "exit",
                                      }));
}

TEST(PlainLines, RecordedFullScreenProgram) {
  // Vim writes no line feeds: every redraw lands on one line, and the final
  // clear of the bottom line (carriage return, ESC[K) leaves nothing.
  EXPECT_EQ(PlainLines(kVimSession), Lines{});
  // Cut just after the typed text, the line holds what was typed last.
  const size_t typed = kVimSession.find("hello world");
  ASSERT_NE(typed, std::string::npos);
  Lines got = PlainLines(kVimSession.substr(0, typed + 11));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find('\x1b'), std::string::npos);
  EXPECT_TRUE(got[0].starts_with("hello world")) << got[0];
}

TEST(PlainLines, LiveColourListing) {
  testsupport::TempDir dir;
  dir.Write("notes.txt", "x");
  dir.Write("sub/keep", "");
  base::Command cmd;
  cmd.program = "ls";
  cmd.args = {"--color=always", "-1", dir.path()};
  cmd.env = std::vector<std::string>{"LS_COLORS=di=01;34", "PATH=/usr/bin:/bin"};
  auto out = base::RunCapture(cmd, std::chrono::seconds(10));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_NE(out->out.find('\x1b'), std::string::npos) << "ls wrote no colours";
  EXPECT_EQ(PlainLines(out->out), (Lines{"notes.txt", "sub"}));
}

}  // namespace
}  // namespace quenlor::term
