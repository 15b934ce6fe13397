#include "pkg/base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quenlor::base {
namespace {

TEST(UTF8, CutsKeepWholeCharactersOnly) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"a\u00e9b", 2, "a"},            // é (2 bytes) does not fit
      {"a\u00e9b", 3, "a\u00e9"},
      {"\u20ac\u20ac", 4, "\u20ac"},   // € (3 bytes): cut inside the second one
      {"\u20ac\u20ac", 5, "\u20ac"},
      {"x\U0001F600", 4, "x"},         // a 4-byte character cut after 3 of its bytes
      {"x\U0001F600", 2, "x"},
      {"x\U0001F600y", 5, "x\U0001F600"},
      // Not characters, so nothing to keep whole: the cut stays at max.
      {"a\xC0\x80z", 2, "a\xC0"},      // overlong form of NUL
      {"a\xE0\x80\xAFz", 3, "a\xE0\x80"},  // overlong form of "/"
      {"a\xED\xA0\x80z", 2, "a\xED"},  // a surrogate half
      {"a\xF4\x90\x80\x80z", 3, "a\xF4\x90"},  // above U+10FFFF
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80"},  // stray continuation bytes
      {"a\xE2\x82z", 2, "a\xE2"},      // a character cut short in the text itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.max));
    EXPECT_EQ(TruncateUTF8(c.text, c.max), c.want);
  }
}

TEST(UTF8, CutRunesKeepsTheFirstCharactersWhole) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 5, "abc"},
      {"\u00e9\u20ac\U0001F600z", 3, "\u00e9\u20ac\U0001F600"},  // 2, 3 and 4 bytes: one character each
      {"\u20ac\u20ac", 0, ""},
      {"a\x80\x80" "b", 3, "a\x80\x80"},  // a stray byte counts as one
      {"a\xE2\x82", 2, "a\xE2"},        // a sequence cut short in the text: one byte at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " at " + std::to_string(c.max));
    EXPECT_EQ(CutRunes(c.text, c.max), c.want);
    // RuneCount counts by the same rule.
    EXPECT_EQ(RuneCount(c.want), std::min(c.max, RuneCount(c.text)));
  }
}

TEST(UTF8, TrimSpaceRunesRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0 a b\u2003\n", "a b"},  // ideographic, no-break and em spaces count
      {"\u200b x", "\u200b x"},              // a zero-width space is not white space
      {"\x80 ", "\x80"},                     // an invalid byte stays
      {" \xE2\x80", "\xE2\x80"},             // so do the bytes of a cut sequence
      {"a\xE2\x80\x80\x80 ", "a\xE2\x80\x80\x80"},  // an en quad, then a stray byte that stays
      {"\x80\x80\x80\u3000", "\x80\x80\x80"},     // stray bytes before a space at the end
      {"a\xC2\u00a0", "a\xC2"},                  // a no-break space after a cut lead byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(TrimSpaceRunes(c.text), c.want);
  }
}

// Trimming from each end alone gives what decoding the whole text gives, for
// every short text made of these bytes (white space in one to three bytes,
// continuation and lead bytes, a letter).
TEST(UTF8, TrimSpaceRunesMatchesAWholeDecode) {
  const auto whole = [](std::string_view s) {
    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
      auto [r, n] = DecodeRune(s.substr(i));
      if (!IsSpaceRune(r)) {
        if (begin == s.size()) begin = i;
        end = i + n;
      }
      i += n;
    }
    return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
  };
  const std::string bytes = " a\x80\x85\xA0\xC2\xE2\xE3\xF0";
  std::vector<std::string> texts = {""};
  for (size_t from = 0, len = 0; len < 5; ++len) {
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i) {
      for (char b : bytes) texts.push_back(texts[i] + b);
    }
    from = to;
  }
  size_t wrong = 0;
  for (const std::string& t : texts) {
    if (TrimSpaceRunes(t) != whole(t) && ++wrong <= 5) ADD_FAILURE() << testing::PrintToString(t);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(UTF8, DecodingRefusesOverlongFormsAndSurrogates) {
  struct Case {
    std::string bytes;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00e9', 2},
      {"\xE2\x82\xAC", U'\u20ac', 3},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\x80", kRuneError, 1},          // NUL in two bytes
      {"\xC1\xBF", kRuneError, 1},          // DEL in two bytes
      {"\xE0\x80\xAF", kRuneError, 1},      // "/" in three bytes
      {"\xF0\x82\x82\xAC", kRuneError, 1},  // the euro sign in four bytes
      {"\xED\xA0\x80", kRuneError, 1},      // a high surrogate half
      {"\xED\xBF\xBF", kRuneError, 1},      // a low surrogate half
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // cut short
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(DecodeRune(c.bytes), std::make_pair(c.rune, c.size));
  }
  EXPECT_FALSE(ValidUTF8("a\xC0\x80"));
  EXPECT_EQ(RepairUTF8("a\xED\xA0\x80" "b"), "a\uFFFD\uFFFD\uFFFDb");
}

}  // namespace
}  // namespace quenlor::base
