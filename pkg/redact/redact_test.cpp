#include "pkg/redact/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlor::redact {
namespace {

bool EndsWithKey(std::string_view w) {
  while (!w.empty() && IsSpace(w.back())) w.remove_suffix(1);
  return EndsWithFold(w, "key");
}

// Only a match preceded by a space or the start counts.
bool AfterSpace(std::string_view w, size_t begin, size_t) { return begin == 0 || w[begin - 1] == ' '; }

TEST(Rule, ReplacesOverWindowsAsOverTheWholeText) {
  struct Case {
    std::string name;
    std::string pattern, rewrite;
    std::vector<Scan> scans;
    Rule::Kind kind = Rule::Kind::lines;
    bool (*continues)(std::string_view) = nullptr;
    Rule::Accept accept = nullptr;
    std::string in, want;
  } cases[] = {
      {"literal", "a@[a-z]+", "<m>", Literals({"@"}), Rule::Kind::lines, nullptr, nullptr, "x\nb a@bc d\n\na@e",
       "x\nb <m> d\n\n<m>"},
      {"folded", "(?i)(key)=[a-z]+", "\\1=<v>", Folded({"key"}), Rule::Kind::lines, nullptr, nullptr,
       "KEY=abc\nno\nKey=d", "KEY=<v>\nno\nKey=<v>"},
      {"continued over blank lines and Unicode white space", "(?i)(key)[\\s\\x{A0}]+[a-z]+", "\\1 <v>",
       Folded({"key"}), Rule::Kind::lines, EndsWithKey, nullptr, "a\nkey\n \n\xC2\xA0\n\nvalue rest\nz",
       "a\nkey <v> rest\nz"},
      {"whole text", "BEGIN(?s:.*?)(?:END|$)", "<b>", Literals({"BEGIN"}), Rule::Kind::whole, nullptr, nullptr,
       "a BEGIN\nx\nEND b\nBEGIN\ny", "a <b> b\n<b>"},
      {"opaque runs need a digit and a letter", "([a-z0-9]{8,})", "", Custom(LongRun), Rule::Kind::opaque, nullptr,
       nullptr, std::string(40, 'a') + " " + std::string(40, '1') + " " + std::string(39, 'a') + "1",
       std::string(40, 'a') + " " + std::string(40, '1') + " <redacted>"},
      {"checked", "[0-9]+", "<n>", Custom(DigitDotDigit), Rule::Kind::checked, nullptr, AfterSpace,
       "x1.2 3.4 5.6", "x1.2 <n>.4 <n>.6"},
      {"checked moves on past a refused start", "[0-9]\\.[0-9]", "<n>", Custom(DigitDotDigit), Rule::Kind::checked,
       nullptr, AfterSpace, "a1.2.3", "a1.2.3"},
      {"hex colon", "(?:[0-9a-f]+:)+[0-9a-f]+", "<ip>", Custom(HexColon), Rule::Kind::lines, nullptr, nullptr,
       "at fe80::1 and ab:cd", "at fe80::1 and <ip>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rule r(c.pattern, c.rewrite, c.scans, c.kind, c.continues, c.accept);
    ASSERT_TRUE(r.ok());
    for (bool whole : {false, true}) {
      std::string s = c.in;
      r.Apply(s, whole);
      EXPECT_EQ(s, c.want) << (whole ? "whole text" : "windows");
    }
  }
}

TEST(Rule, ABrokenRuleLeavesTheText) {
  struct Case {
    std::string pattern;
    std::vector<Scan> scans;
    Rule::Kind kind;
  } cases[] = {
      {"(unclosed", Literals({"x"}), Rule::Kind::lines},
      {"x", {}, Rule::Kind::lines},
      {"x", Literals({"x"}), Rule::Kind::checked},  // no accept
  };
  for (const auto& c : cases) {
    Rule r(c.pattern, "y", c.scans, c.kind);
    EXPECT_FALSE(r.ok());
    std::string s = "axb";
    r.Apply(s, false);
    EXPECT_EQ(s, "axb");
  }
}

TEST(Scans, FindTheFirstMustHavePlace) {
  constexpr size_t npos = std::string_view::npos;
  EXPECT_EQ(DigitDotDigit("v1.2", 0), 1u);
  EXPECT_EQ(DigitDotDigit("a.b 1.", 0), npos);
  EXPECT_EQ(HexColon("x:y a:b", 0), 4u);
  EXPECT_EQ(HexColon("a::1", 0), 0u);
  EXPECT_EQ(LongRun(std::string(31, 'a') + " " + std::string(32, '-'), 0), 32u);
  EXPECT_EQ(LongRun(std::string(31, 'a'), 0), npos);
  EXPECT_TRUE(EndsWithFold("the ToKeN", "token"));
  EXPECT_FALSE(EndsWithFold("oken", "token"));
}

}  // namespace
}  // namespace quenlor::redact
