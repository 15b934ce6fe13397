#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

TEST(Percent, EncodesAllButUnreservedAndTheKeptBytes) {
  struct Case {
    std::string text, keep, encoded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d&e", "", "a%20b%2Fc%3Fd%26e"},
      {"a/b c/", "/", "a/b%20c/"},
      {"$&+=:@/", "$&+=:@", "$&+=:@%2F"},
      {std::string("\xC3\xA9\0%", 4), "", "%C3%A9%00%25"},
      {"%", "%", "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentEncode(c.text, c.keep), c.encoded);
    if (c.keep.find('%') == std::string::npos) {
      EXPECT_EQ(PercentDecode(c.encoded), c.text);
    }
  }
  EXPECT_EQ(QueryEscape("a b+c&d"), "a+b%2Bc%26d");
}

TEST(Strings, EqualFoldFoldsCaseAsUnicodeDoes) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"GO", "go", true},
      {"k", "\xE2\x84\xAA", true},   // Kelvin sign
      {"S", "\xC5\xBF", true},        // long s
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},
      {"\xCE\xA3", "\xCF\x83", true},  // Greek sigma
      {"from", "fro", false},
      {"from", "fromm", false},
      {"a", "b", false},
      {"\xC3\xA9", "e", false},
      {"\xFF", "\xFE", true},  // both invalid: U+FFFD each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal);
  }
}

TEST(Strings, ReplaceAllReplacesEveryOccurrenceLeftToRight) {
  struct Case {
    const char *s, *from, *to, *want;
  } cases[] = {
      {"a-b-c", "-", "+", "a+b+c"}, {"aaa", "aa", "b", "ba"},   {"xyx", "x", "<x>", "<x>y<x>"},
      {"none", "z", "y", "none"},   {"keep", "", "y", "keep"}, {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s << " " << c.from;
}

TEST(Percent, DecodesEscapesStrictlyOrAsAFormDoes) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  ///< PercentDecode; nullopt: refused
    std::string form;                    ///< FormDecode
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%2e%2E", "..", ".."},
      {"%C3%a9", "\xC3\xA9", "\xC3\xA9"},
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%", std::nullopt, "%"},
      {"50%", std::nullopt, "50%"},
      {"%4", std::nullopt, "%4"},
      {"%4g", std::nullopt, "%4g"},
      {"%%41", std::nullopt, "%A"},
      {"%+1", std::nullopt, "% 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecode(c.text), c.decoded);
    EXPECT_EQ(FormDecode(c.text), c.form);
  }
  // Encoding and strict decoding are each other's inverse.
  const std::string every = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  EXPECT_EQ(PercentDecode(PercentEncode(every)), every);
  // A query's blanks are "+", and the form decoder reads them back.
  EXPECT_EQ(QueryEscape("a b+c&d"), "a+b%2Bc%26d");
  EXPECT_EQ(FormDecode(QueryEscape(every)), every);
}

}  // namespace
}  // namespace quenlor::base
