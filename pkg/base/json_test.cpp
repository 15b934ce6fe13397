#include "pkg/base/json.h"

#include <gtest/gtest.h>

#include <string>

#include <time.h>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(JSONTest, KeepsDeclaredKeyOrder) {
  ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = "a";
  o["mid"] = ordered_json{{"y", true}, {"b", nullptr}};
  EXPECT_EQ(EncodeJSON(o), R"({"zeta":1,"alpha":"a","mid":{"y":true,"b":null}})");
  // Plain json objects sort their keys, as Go's maps do.
  json m = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(EncodeJSON(m), R"({"alpha":2,"zeta":1})");
  EXPECT_EQ(EncodeJSON(ordered_json{{"a", 1}, {"b", {1, 2}}}, {.indent = 2}), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JSONTest, EscapesHTMLUnlessTurnedOff) {
  ordered_json o;
  o["<k>"] = "a < b && c > d \u2028\u2029";
  EXPECT_EQ(EncodeJSON(o), R"({"\u003ck\u003e":"a \u003c b \u0026\u0026 c \u003e d \u2028\u2029"})");
  EXPECT_EQ(EncodeJSON(o, {.escape_html = false}), R"({"<k>":"a < b && c > d \u2028\u2029"})");
  // Control characters and quotes are escaped either way; other text stays.
  EXPECT_EQ(EncodeJSON(json("q\"\\\n\x01 é")), R"("q\"\\\n\u0001 é")");
  // What is written reads back as it was.
  auto back = ParseJSON(EncodeJSON(o));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["<k>"], o["<k>"]);
}

TEST(JSONTest, ReplacesInvalidUTF8InsteadOfThrowing) {
  ordered_json o;
  o[std::string("k\xfe")] = std::string("a\xff" "b\xe6\x97");
  o["ok"] = std::string("日本");
  std::string out;
  ASSERT_NO_THROW(out = EncodeJSON(o));
  EXPECT_TRUE(ValidUTF8(out));
  EXPECT_EQ(out, "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\",\"ok\":\"日本\"}");

  // Parsing repairs them too, as Go's decoder does.
  auto parsed = ParseJSON(std::string("{\"s\":\"x\xffy\"}"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(GetString(*parsed, "s"), "x\xef\xbf\xbdy");
}

TEST(JSONTest, PutIfSetOmitsEmptyValues) {
  ordered_json o = ordered_json::object();
  PutIfSet(o, "empty_string", "");
  PutIfSet(o, "zero", 0);
  PutIfSet(o, "zero_unsigned", 0u);
  PutIfSet(o, "zero_float", 0.0);
  PutIfSet(o, "false", false);
  PutIfSet(o, "null", nullptr);
  PutIfSet(o, "empty_array", ordered_json::array());
  PutIfSet(o, "empty_object", ordered_json::object());
  PutIfSet(o, "empty_list", std::vector<int>{});
  EXPECT_EQ(EncodeJSON(o), "{}");

  o = ordered_json::object();
  PutIfSet(o, "name", std::string_view("x"));
  PutIfSet(o, "count", -1);
  PutIfSet(o, "ratio", 0.5);
  PutIfSet(o, "on", true);
  PutIfSet(o, "list", std::vector<int>{0});
  PutIfSet(o, "obj", ordered_json{{"a", 0}});
  EXPECT_EQ(EncodeJSON(o), R"({"name":"x","count":-1,"ratio":0.5,"on":true,"list":[0],"obj":{"a":0}})");

  json plain = json::object();
  PutIfSet(plain, "b", "");
  PutIfSet(plain, "a", 1);
  EXPECT_EQ(EncodeJSON(plain), R"({"a":1})");
}

TEST(JSONTest, ParseErrorsAreValues) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "tru",
      "{\"a\":1}x",
      "{\"a\" 1}",
      "\"unterminated",
      "\"bad \\q escape\"",
      "{'single':1}",
      std::string("\xff\xfe"),
      std::string("\"\0\"", 3),
      std::string(5000, '['),
      std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<json> r;
    ASSERT_NO_THROW(r = ParseJSON(text));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(HasPrefix(r.error().message(), "invalid JSON: ")) << r.error().message();
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos) << r.error().message();
    EXPECT_TRUE(ValidUTF8(r.error().message()));
    EXPECT_FALSE(ParseOrderedJSON(text).has_value());
  }
  // Nesting up to the limit, and brackets inside strings, are fine.
  std::string deep = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(ParseJSON(deep).has_value());
  EXPECT_TRUE(ParseJSON("[\"" + std::string(5000, '[') + "\\\"\"]").has_value());

  auto ordered = ParseOrderedJSON(" {\"z\":1,\"a\":[1,{\"q\":null}]}\n");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(EncodeJSON(*ordered), R"({"z":1,"a":[1,{"q":null}]})");
}

TEST(JSONTest, OrderedParseKeepsOrderAndRepeatedKeys) {
  // A repeated key keeps its first place and takes the last value, in small
  // objects and in objects past the size where the parser indexes members.
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += Format("\"k%d\":%d,", n - i, i);
    text += "\"k1\":\"first\",\"nested\":{\"b\":1,\"a\":[{\"y\":1,\"x\":2}],\"b\":2},\"k1\":\"last\"}";
    auto got = ParseOrderedJSON(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), static_cast<size_t>(n + 1));
    auto it = got->begin();
    for (int i = 0; i < n; ++i, ++it) EXPECT_EQ(it.key(), Format("k%d", n - i));
    EXPECT_EQ(it.key(), "nested");
    EXPECT_EQ((*got)["k1"], "last");
    EXPECT_EQ(EncodeJSON((*got)["nested"]), R"({"b":2,"a":[{"y":1,"x":2}]})");
    // The same as nlohmann's own parser gives.
    EXPECT_EQ(EncodeJSON(*got), EncodeJSON(ordered_json::parse(text)));
  }
}

TEST(JSONTest, OrderedParseIsLinearInMemberCount) {
  // 100,000 members. Scanning the members so far for each new key (n²/2
  // string comparisons) takes about 5 minutes of processor time in the
  // sanitised debug build (40,000 take 50 s); linear parsing about 2 s.
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += Format("\"member-%d\":{\"v\":%d},", i, i);
  text += "\"member-0\":\"again\"}";
  timespec start{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  auto got = ParseOrderedJSON(text);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_LT(seconds, 30.0);
  ASSERT_EQ(got->size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(got->begin().key(), "member-0");
  EXPECT_EQ(got->begin().value(), "again");
  EXPECT_EQ((--got->end()).key(), Format("member-%d", kMembers - 1));
}

TEST(JSONTest, CanonicalFormIsTheSameBytesForTheSameValue) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({ "z": 1, "a": {"y": [], "b": {}}, "B": null })", R"({"B":null,"a":{"b":{},"y":[]},"z":1})"},
      {R"(["<&>", "q\"\\\n\u0001", "\u2028 é"])", "[\"<&>\",\"q\\\"\\\\\\n\\u0001\",\"\\u2028 é\"]"},
      {"[1.0, 100, 1e21, 1e20, 0.000001, 1e-7, 12345678901234567890, 0.1, -2.5e-10]",
       "[1,100,1e+21,100000000000000000000,0.000001,1e-7,12345678901234567000,0.1,-2.5e-10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto j = ParseJSON(c.in);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    EXPECT_EQ(EncodeCanonicalJSON(*j), c.want);
    // Read back and written again, it does not change.
    EXPECT_EQ(EncodeCanonicalJSON(ParseJSON(EncodeCanonicalJSON(*j)).value()), c.want);
  }
  // Negative zero keeps its sign (the parser reads "-0" back as a whole 0).
  EXPECT_EQ(EncodeCanonicalJSON(json::parse("[-0.0]")), "[-0]");
  json bad = {{"k", std::string("a\xff")}};
  EXPECT_EQ(EncodeCanonicalJSON(bad), R"({"k":"a\ufffd"})");
}

TEST(JSONTest, TypedMembersNeverThrow) {
  auto j = ParseJSON(R"({"s":"text","n":-3,"big":18446744073709551615,"f":1.5,"whole":2.0,"b":false,"arr":[1]})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(GetString(*j, "s"), "text");
  EXPECT_EQ(GetString(*j, "n"), std::nullopt);
  EXPECT_EQ(GetString(*j, "missing").value_or("default"), "default");
  EXPECT_EQ(GetInt(*j, "n"), -3);
  EXPECT_EQ(GetInt(*j, "big"), std::nullopt);  // beyond int64
  EXPECT_EQ(GetInt(*j, "f"), std::nullopt);
  EXPECT_EQ(GetInt(*j, "whole"), std::nullopt);
  EXPECT_EQ(GetInt(*j, "s"), std::nullopt);
  EXPECT_EQ(GetNumber(*j, "f"), 1.5);
  EXPECT_EQ(GetNumber(*j, "n"), -3.0);
  EXPECT_EQ(GetNumber(*j, "b"), std::nullopt);
  EXPECT_EQ(GetBool(*j, "b"), false);
  EXPECT_EQ(GetBool(*j, "n"), std::nullopt);
  ASSERT_NE(GetMember(*j, "arr"), nullptr);
  EXPECT_TRUE(GetMember(*j, "arr")->is_array());
  // Members of something that is not an object are simply absent.
  EXPECT_EQ(GetString(json::array({1, 2}), "s"), std::nullopt);
  EXPECT_EQ(GetInt(json(5), "n"), std::nullopt);
  EXPECT_EQ(GetMember(json(), "x"), nullptr);
  ordered_json o = {{"k", "v"}};
  EXPECT_EQ(GetString(o, "k"), "v");
}

}  // namespace
}  // namespace quenlor::base
