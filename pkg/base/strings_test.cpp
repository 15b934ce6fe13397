#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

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
