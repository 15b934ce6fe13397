#include "agent/internal/bridgeproto/line_reader.h"

#include <memory>

#include <gtest/gtest.h>

#include "testsupport/log_records.h"

namespace quenlor::bridgeproto {
namespace {

using nlohmann::json;

std::vector<json> FeedAll(LineReader& r, const std::vector<std::string>& pieces) {
  std::vector<json> out;
  for (const auto& p : pieces)
    for (auto& j : r.Feed(p)) out.push_back(std::move(j));
  return out;
}

TEST(LineReader, KeepsOnlyWholeJSONObjectLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<json> want;
  };
  const std::vector<Case> cases = {
      {"white space lines", {"   \n\t\r\n\n"}, {}},
      {"not beginning with a brace", {"hello {\"t\":\"text\"}\n", "[{\"t\":\"text\"}]\n", "\"x\"\n"}, {}},
      {"bad JSON", {"{\"t\":\"text\",\n", "{} trailing\n", "{\"t\":\"te\n"}, {}},
      {"trimmed", {"  \t{\"t\":\"tool\"}  \r\n"}, {json{{"t", "tool"}}}},
      {"several in one piece", {"{\"a\":1}\n{\"b\":2}\nnoise\n{\"c\":3}\n"},
       {json{{"a", 1}}, json{{"b", 2}}, json{{"c", 3}}}},
      {"cut mid-line", {"{\"t\":\"te", "xt\",\"text\":", "\"hi\"}", "\n"}, {json{{"t", "text"}, {"text", "hi"}}}},
      // "é" is C3 A9: each byte arrives in a piece of its own.
      {"cut inside a UTF-8 sequence", {"{\"text\":\"caf\xC3", "\xA9\"}\n"}, {json{{"text", "caf\xC3\xA9"}}}},
      {"line feed alone in a piece", {"{\"a\":1}", "\n", "\n"}, {json{{"a", 1}}}},
      {"half line kept for later", {"{\"a\":1}\n{\"b\""}, {json{{"a", 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader r;
    EXPECT_EQ(FeedAll(r, c.pieces), c.want);
    EXPECT_EQ(r.dropped(), 0u);
  }
}

TEST(LineReader, DropsLinesOverTheCapAndReadsOnAfterThem) {
  auto records = std::make_shared<testsupport::LogRecords>();
  LineReader r(base::Logger(records), 16);
  const std::string msg = "assistant output line over the size limit dropped";

  // Exactly at the cap is kept.
  EXPECT_EQ(r.Feed("{\"a\":\"12345678\"}\n"), (std::vector<json>{json{{"a", "12345678"}}}));

  // A half line that outgrows the cap across pieces is dropped when it
  // crosses it, and its tail up to the line feed is not read as a line of
  // its own, even when that tail is a valid object.
  EXPECT_TRUE(r.Feed("{\"long\":\"aaaaa").empty());
  EXPECT_TRUE(r.Feed("aaaaaaaaaaaaaaa").empty());
  EXPECT_EQ(r.dropped(), 1u);
  EXPECT_EQ(records->Count(base::Level::Warn, msg), 1);
  EXPECT_EQ(r.pending(), 0u);
  for (int i = 0; i < 1000; ++i) r.Feed("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.Feed("{\"x\":1}\n{\"b\":2}\n"), (std::vector<json>{json{{"b", 2}}}));

  // A whole overlong line in one piece is dropped too.
  EXPECT_EQ(r.Feed("{\"long\":\"aaaaaaaaaaaaaaaaaaa\"}\n{\"c\":3}\n"), (std::vector<json>{json{{"c", 3}}}));
  EXPECT_EQ(r.dropped(), 2u);
  ASSERT_EQ(records->Count(base::Level::Warn, msg), 2);
  EXPECT_EQ(records->Attrs(msg)[0].at("limit"), "16");
}

}  // namespace
}  // namespace quenlor::bridgeproto
