#include "agent/internal/term/screen_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlor::term {
namespace {

TEST(SearchOutput, ReportsLineAndCharacterPositions) {
  struct Case {
    const char* name;
    std::string output;
    std::string query;
    std::string want_line;
    uint32_t want_start, want_length, want_ago;
  };
  const Case cases[] = {
      {"letter case is ignored and kept in the line", "ok\nbuild ERROR: x\ndone\n", "Error", "build ERROR: x", 6, 5, 1},
      {"query is trimmed", "build ERROR: x\n", "  error\t", "build ERROR: x", 6, 5, 0},
      {"colours and overwrites are rendered first", "\x1b[31mfa\x1b[0mil\rF\n", "fail", "Fail", 0, 4, 0},
      {"positions count characters, not bytes", "\xC3\xA9t\xC3\xA9 ERROR\n", "error", "\xC3\xA9t\xC3\xA9 ERROR", 4, 5,
       0},
      {"non-ASCII letters match in any case",
       "\xC3\x89"
       "CHEC total\n",
       "\xC3\xA9"
       "chec",
       "\xC3\x89"
       "CHEC total",
       0, 5, 0},
      {"first occurrence in a line counts", "a err b err\n", "err", "a err b err", 2, 3, 0},
      {"blank lines are not counted as lines ago", "needle\n\n   \n\x1b[2K\nlast\n", "needle", "needle", 0, 6, 1},
      // A line longer than any screen is wide (a terminal would wrap it at
      // 80 columns) is still one line, so a match across the wrap is found.
      {"long line is one line", std::string(78, '.') + "wrapped-needle" + std::string(200, '.') + "\n",
       "wrapped-needle", std::string(78, '.') + "wrapped-needle" + std::string(200, '.'), 78, 14, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = SearchOutput(c.output, c.query, 0);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].line, c.want_line);
    EXPECT_EQ(hits[0].match_start, c.want_start);
    EXPECT_EQ(hits[0].match_length, c.want_length);
    EXPECT_EQ(hits[0].lines_ago, c.want_ago);
  }
}

TEST(SearchOutput, NewestFirstUpToTheLimit) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += "match " + std::to_string(i) + "\nother\n";
  out += "tail\n";
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const Case c : {Case{0, 5}, Case{-3, 5}, Case{3, 3}, Case{100, 8}}) {
    SCOPED_TRACE(c.limit);
    auto hits = SearchOutput(out, "MATCH", c.limit);
    ASSERT_EQ(hits.size(), c.want);
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].line, "match " + std::to_string(7 - i));
      // After "match 7" come "other" and "tail".
      EXPECT_EQ(hits[i].lines_ago, 2 + 2 * i);
    }
  }
}

TEST(SearchOutput, NothingToFind) {
  EXPECT_TRUE(SearchOutput("abc\n", "", 5).empty());
  EXPECT_TRUE(SearchOutput("abc\n", " \t ", 5).empty());
  EXPECT_TRUE(SearchOutput("abc\n", "zzz", 5).empty());
  EXPECT_TRUE(SearchOutput("", "abc", 5).empty());
  // A query of invalid bytes matches the replacement characters they render to.
  auto hits = SearchOutput("x\xFFy\n", "\xFF", 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match_start, 1u);
  EXPECT_EQ(hits[0].match_length, 1u);
}

TEST(NormalizeQuery, TrimsAndLowerCases) {
  EXPECT_EQ(NormalizeQuery("  Build FAILED \n"), "build failed");
  EXPECT_EQ(NormalizeQuery("\xC3\x84RGER"), "\xC3\xA4rger");
  EXPECT_EQ(NormalizeQuery("\xC2\xA0x\xE3\x80\x80"), "x");
}

}  // namespace
}  // namespace quenlor::term
