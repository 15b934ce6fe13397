#include "agent/internal/term/line_chars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace quenlor::term {
namespace {

// Random edits, checked against the same edits on a plain string. Short
// lines and small counts, so that edits land on piece boundaries, blanks
// next to blanks, the start and the end.
TEST(LineChars, EditsMatchAPlainString) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    LineChars line;
    std::u32string want;
    for (int step = 0; step < 300; ++step) {
      const size_t size = want.size();
      const size_t at = rng() % (size + 3);
      const size_t n = rng() % 40;
      switch (rng() % 8) {
        case 0:
        case 1: {
          std::string text;
          for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
          const size_t pos = std::min(at, size);
          line.WriteASCII(at, text);
          std::u32string t(text.begin(), text.end());
          want.replace(pos, std::min(t.size(), size - pos), t);
          break;
        }
        case 2: {
          const char32_t r = U'\u00e9' + rng() % 4;
          const size_t pos = std::min(at, size);
          line.Write(at, std::u32string_view(&r, 1));
          want.replace(pos, std::min<size_t>(1, size - pos), 1, r);
          break;
        }
        case 3:
          line.InsertBlanks(at, n);
          want.insert(std::min(at, size), n, U' ');
          break;
        case 4:
          line.Erase(at, n);
          if (at < size) want.erase(at, n);
          break;
        case 5:
          line.Blank(at, n);
          if (at < size) std::fill_n(want.begin() + at, std::min(n, size - at), U' ');
          break;
        case 6:
          if (rng() % 4 == 0) {
            line.Truncate(at);
            want.resize(std::min(at, size));
          } else {
            line.AppendBlanks(n);
            want.append(n, U' ');
          }
          break;
        default:
          if (rng() % 16 == 0) {
            line.Clear();
            want.clear();
          }
          break;
      }
      ASSERT_EQ(line.size(), want.size()) << "step " << step;
      ASSERT_TRUE(line == want) << "step " << step;
      if (!want.empty()) {
        const size_t i = rng() % want.size();
        ASSERT_EQ(line.At(i), want[i]);
      }
    }
    // Copies are independent.
    LineChars copy = line;
    copy.WriteASCII(0, "zz");
    EXPECT_TRUE(line == want);
  }
}

}  // namespace
}  // namespace quenlor::term
