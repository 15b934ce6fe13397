#include "agent/internal/hosting/rawjson.h"

#include <gtest/gtest.h>

#include "agent/internal/hosting/projectfile.h"

namespace quenlor::hosting {
namespace {

TEST(HostingSiteRawJSONTest, DecodeObjectKeepsRawValuesAndOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // empty with err set: an error
    const char* err = nullptr;
  };
  const Case cases[] = {
      {"empty", " {} ", {}},
      {"values as written",
       "{ \"n\" : 1.50e+3 ,\"s\":\"\\u00e9\\/<&>\", \"o\": { \"x\" : [ 1 , 2 ] },\"t\":true,\"z\":null}",
       {{"n", "1.50e+3"}, {"s", R"("\u00e9\/<&>")"}, {"o", R"({ "x" : [ 1 , 2 ] })"}, {"t", "true"}, {"z", "null"}}},
      {"repeated key keeps its place and takes the last value", R"({"a":1,"b":2,"a":{"c":3}})",
       {{"a", R"({"c":3})"}, {"b", "2"}}},
      {"escaped key is decoded", R"({"\u0073ite":"x"})", {{"site", R"("x")"}}},
      {"nothing after the brace is read", R"({"a":1} trailing [ garbage)", {{"a", "1"}}},
      {"not an object: array", "[1]", {}, "quenlor.json: not a JSON object"},
      {"not an object: number", "5", {}, "quenlor.json: not a JSON object"},
      {"not an object: empty", "", {}, "quenlor.json: not a JSON object"},
      {"not an object: blank", " \n", {}, "quenlor.json: not a JSON object"},
      {"missing value", R"({"a":})", {}, "quenlor.json: invalid JSON at byte 5: expected a value"},
      {"trailing comma", R"({"a":1,})", {}, "quenlor.json: invalid JSON at byte 7: expected a member name"},
      {"missing colon", R"({"a" 1})", {}, "quenlor.json: invalid JSON at byte 5: expected ':' after a member name"},
      {"missing comma", R"({"a":1 "b":2})", {}, "quenlor.json: invalid JSON at byte 7: expected ',' or '}'"},
      {"bracket closes the object", R"({"a":1])", {}, "quenlor.json: invalid JSON at byte 6: expected ',' or '}'"},
      {"truncated", R"({"a":1)", {}, "quenlor.json: invalid JSON: unexpected end of input (expected ',' or '}')"},
      {"unterminated string", R"({"a":"x)", {}, "quenlor.json: invalid JSON: unexpected end of input (unterminated string)"},
      {"bad literal", R"({"a":nul})", {}, "quenlor.json: invalid JSON at byte 5: invalid literal"},
      {"bad number", R"({"a":-})", {}, "quenlor.json: invalid JSON at byte 6: bad number"},
      {"non-string key", R"({1:2})", {}, "quenlor.json: invalid JSON at byte 1: expected a member name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeObject(c.text);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& k : got->keys) members.emplace_back(k, got->vals.at(k));
    EXPECT_EQ(members, c.want);
  }
}

TEST(HostingSiteRawJSONTest, EncodeAppendsNewKeysAndKeepsOldPlaces) {
  auto obj = DecodeObject(R"({"b": [1, 2], "a": "x"})");
  ASSERT_TRUE(obj);
  obj->Set("b", "3");
  obj->Set("c<&>", R"({"d":null})");
  EXPECT_EQ(obj->Encode(), R"({"b":3,"a":"x","c<&>":{"d":null}})");
  EXPECT_EQ(*obj->Get("a"), R"("x")");
  EXPECT_FALSE(obj->Get("zz"));
}

TEST(HostingSiteRawJSONTest, StringsDecodeAndQuote) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"( "a\"b\\c\/d\b\f\n\r\t" )", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},  // a lone surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},
      {"\"\xff\"", "\xef\xbf\xbd"},       // invalid UTF-8
      {"5", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {R"("a)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(DecodeJSONString(c.raw), c.want);
  }
  EXPECT_EQ(QuoteJSON("<a&b> \"q\" \\ \n\x01"), R"("<a&b> \"q\" \\ \n\u0001")");
  EXPECT_EQ(DecodeJSONString(QuoteJSON("my-site")), "my-site");
}

TEST(HostingSiteRawJSONTest, IndentChangesOnlyBlanksBetweenTokens) {
  std::string compact =
      R"({"a":{ },"b":[ ],"c":[1,{"d":"x,{:}\"y","e":[]}],"f":{"g":1.0E+2},"h":"\u003c<"})";
  EXPECT_EQ(IndentJSON(compact), R"({
  "a": {},
  "b": [],
  "c": [
    1,
    {
      "d": "x,{:}\"y",
      "e": []
    }
  ],
  "f": {
    "g": 1.0E+2
  },
  "h": "\u003c<"
})");
  EXPECT_EQ(IndentJSON("{}"), "{}");
}

TEST(HostingSiteRawJSONTest, BadInputNeverCrashes) {
  const std::string sample =
      R"({"name":"a\u00e9","hosting":{"build":null,"site":"s"},"targets":[{"dir":"web","hosting":{"static":true}}],"n":-1.5e3})";
  const std::string replacements("{}[]\",:\\ 0-eu\x00\xff", 15);
  // Every prefix and every single-byte change of a valid file.
  for (size_t n = 0; n <= sample.size(); ++n) {
    std::string cut = sample.substr(0, n);
    (void)DecodeObject(cut);
    (void)DecodeRawConfig(cut);
  }
  for (size_t i = 0; i < sample.size(); ++i) {
    for (char r : replacements) {
      std::string s = sample;
      s[i] = r;
      if (auto obj = DecodeObject(s)) {
        (void)IndentJSON(obj->Encode());
        for (const auto& k : obj->keys) {
          (void)DecodeJSONString(obj->vals[k]);
          (void)DecodeRawArray(obj->vals[k]);
        }
      }
      (void)DecodeRawConfig(s);
    }
  }
  // Deep nesting is refused, not recursed into without end.
  std::string deep = "{\"a\":" + std::string(200000, '[');
  auto got = DecodeObject(deep);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("nested too deeply"), std::string::npos);
  EXPECT_FALSE(DecodeRawConfig(deep));
  std::string ok = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(DecodeObject(ok));
}

}  // namespace
}  // namespace quenlor::hosting
