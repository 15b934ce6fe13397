#include "desktop/supervisor/exit_note.h"

#include <gtest/gtest.h>

namespace quenlor::desktop::supervisor {
namespace {

TEST(ExitNote, StripLogTimestamp) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {"2026-12-29T07:00:00+01:00 quenlor: x", "quenlor: x"},
      {"2026-12-29T07:00:00Z quenlor: x", "quenlor: x"},        // 20 characters
      {"2026-12-29T07:00:0Z quenlor: x", "2026-12-29T07:00:0Z quenlor: x"},  // 19
      {"20261-12-29T07:00:00Z x", "20261-12-29T07:00:00Z x"},  // no "-" fifth
      {"2026-12-29-07:00:00-0100 x", "2026-12-29-07:00:00-0100 x"},  // no "T"
      {"2026-12-29T07:00:00+01:00", "2026-12-29T07:00:00+01:00"},    // no blank
      {"quenlor: plain", "quenlor: plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripLogTimestamp(c.line), c.want) << c.line;
}

TEST(ExitNote, ExplainExit) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines note;
    std::string cause;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {{}, "killed", std::nullopt},
      {{"2026-12-29T07:00:00Z started", "fatal error: out of memory", "panic: later"}, "crash",
       "fatal error: out of memory"},
      {{"2026-12-29T07:00:00Z quenlor: first", "2026-12-29T07:00:01Z received signal: terminated",
        "2026-12-29T07:00:02Z quenlor: last"},
       "error", "quenlor: last"},
      {{"2026-12-29T07:00:00Z received signal: interrupt", "2026-12-29T07:00:01Z bye"}, "signal",
       "received signal: interrupt"},
      {{"2026-12-29T07:00:00Z first words", "second"}, "crash", "first words"},
      {{"  panic: indented"}, "crash", "  panic: indented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note.empty() ? "" : c.note.front());
    ExitCause got = ExplainExit(c.note);
    EXPECT_EQ(got.cause, c.cause);
    EXPECT_EQ(got.detail, c.detail);
  }
}

TEST(ExitNote, NoteLinesOfTheTail) {
  std::string tail = "\xff bad\r\n\n   \nkeep \t\r\n";
  EXPECT_EQ(NoteLines(tail), (std::vector<std::string>{"\uFFFD bad", "keep"}));
  // Characters, not bytes, count for the cut.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\u00e9";
  auto lines = NoteLines(wide);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 600u);
  EXPECT_EQ(ExitText(2, std::nullopt), "exit status 2");
  EXPECT_EQ(ExitText(std::nullopt, 9), "signal 9");
  EXPECT_EQ(ExitText(std::nullopt, std::nullopt), "unknown");
}

}  // namespace
}  // namespace quenlor::desktop::supervisor
