#include "desktop/records/pending.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/records/document.h"

namespace quenlor::desktop::records {
namespace {

TEST(DocumentTest, OneValueThenOnlyWhiteSpace) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"{\"a\":1}\n  \t\r\n", ""},
      {"  [1, {\"b\": [2]}] ", ""},
      {"\"x\"", ""},
      {"-0.5e+3 ", ""},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"\"a\\\"}\"]", "trailing characters at line 1 column 7"},
      {"[\"]\"] ,", "trailing characters at line 1 column 7"},
      {"true\f", "trailing characters at line 1 column 5"},
      {"null}", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ReadDocument(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << d.error().message();
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
  // Syntax errors, invalid UTF-8 and a byte-order mark are refused with the reader's sentence.
  for (std::string bad : {"", "{", "{\"a\":}", "\"\xff\"", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(bad);
    auto d = ReadDocument(bad);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message().find("trailing"), std::string::npos) << d.error().message();
    EXPECT_EQ(d.error().message().find("[json.exception"), std::string::npos) << d.error().message();
  }
}

TEST(DocumentTest, KeepsRepeatedMembersInTextOrder) {
  auto d = ReadDocument(R"({"b":1,"a":{"x":[1,2]},"b":"two"})");
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->shape, Document::Shape::kObject);
  ASSERT_EQ(d->members.size(), 3u);
  EXPECT_EQ(d->members[0].key, "b");
  EXPECT_EQ(d->members[1].value, nlohmann::json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(d->members[2].key, "b");
  EXPECT_EQ(d->members[2].value, "two");
}

TEST(DocumentTest, DeepNestingIsReadWithoutExhaustingTheStack) {
  constexpr size_t kDepth = 100000;
  std::string deep = "{\"a\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  auto d = ReadDocument(deep);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->members.size(), 1u);
  auto trailing = ReadDocument(deep + " [");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message(), "trailing characters at line 1 column " + std::to_string(deep.size() + 2));
}

TEST(PendingTest, ReadsAndRefusesAsTheUpdateRecordNeeds) {
  const std::string base = R"("from":"0.2.47","to":"0.2.48","at":1767000000,"agent":true)";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"{" + base + "}\n", ""},
      {"{" + base + R"(,"Extra":{"deep":[null]},"FROM":5,"backup":"/b","target":"/t","package":true})", ""},
      {R"({"from":"a","at":1,"agent":false})", "missing field `to`"},
      {R"({"at":1})", "missing field `from`"},
      {R"({"from":"a","to":"b","agent":false})", "missing field `at`"},
      {"{" + base + R"(,"from":"again"})", "duplicate field `from`"},
      {R"({"from":"a","to":"b","at":1.5,"agent":false})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"from":"a","to":"b","at":"1","agent":false})", "invalid type: string \"1\", expected i64"},
      {R"({"from":"a","to":"b","at":9223372036854775808,"agent":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"from":null,"to":"b","at":1,"agent":false})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"package":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      // The first fault in the text's order wins over a later one.
      {R"({"to":1,"to":2})", "invalid type: integer `1`, expected a string"},
      {"{" + base + "} {}", "trailing characters at line 1 column 62"},
      {"[]", "invalid type: sequence, expected struct Pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ReadPending(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error().message();
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
  auto minimal = ReadPending("{" + base + "}");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->to, "0.2.48");
  EXPECT_EQ(minimal->at, 1767000000);
  EXPECT_TRUE(minimal->agent);
  EXPECT_EQ(minimal->backup, "");
  EXPECT_EQ(minimal->target, "");
  EXPECT_FALSE(minimal->package);
  auto full = ReadPending("{" + base + R"(,"backup":"/b","target":"/t","package":true})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->backup, "/b");
  EXPECT_EQ(full->target, "/t");
  EXPECT_TRUE(full->package);
  EXPECT_EQ(PendingFieldOf("package"), PendingField::kPackage);
  EXPECT_EQ(PendingFieldOf("Package"), std::nullopt);
}

}  // namespace
}  // namespace quenlor::desktop::records
