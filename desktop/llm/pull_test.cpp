#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/llm/llm.h"

namespace quenlor::desktop::llm {
namespace {

TEST(ParsePullProgress, Lines) {
  struct Case {
    std::string line;
    bool some;
    std::string status;
    std::optional<double> pct;
  };
  const std::vector<Case> cases = {
      {"", false, "", std::nullopt},
      {"  \t\r\n", false, "", std::nullopt},
      {"not json", false, "", std::nullopt},
      {"{\"status\":\"pulling", false, "", std::nullopt},
      {"  {\"status\":\"pulling manifest\"}\r\n", true, "pulling manifest", std::nullopt},
      {R"({"status":"pulling abc","total":200,"completed":50})", true, "pulling abc", 0.25},
      {R"({"status":"x","total":200,"completed":0})", true, "x", 0.0},
      {R"({"status":"x","total":100,"completed":250})", true, "x", 1.0},
      {R"({"status":"x","total":0,"completed":0})", true, "x", std::nullopt},
      {R"({"status":"x","total":100})", true, "x", std::nullopt},
      {R"({"status":"x","completed":5})", true, "x", std::nullopt},
      {R"({"status":"x","total":100,"completed":-5})", true, "x", std::nullopt},
      {R"({"status":"x","total":-100,"completed":5})", true, "x", std::nullopt},
      {R"({"status":"x","total":100.5,"completed":5})", true, "x", std::nullopt},
      {R"({"status":"x","total":"100","completed":5})", true, "x", std::nullopt},
      {R"({"status":7,"total":4,"completed":1})", true, "", 0.25},
      {"42", true, "", std::nullopt},
      {"[1,2]", true, "", std::nullopt},
      {R"("just text")", true, "", std::nullopt},
      {R"({"error":"pull model manifest: file does not exist"})", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParsePullProgress(c.line);
    ASSERT_EQ(got.has_value(), c.some);
    if (!got) continue;
    EXPECT_EQ(got->status, c.status);
    ASSERT_EQ(got->pct.has_value(), c.pct.has_value());
    if (c.pct) {
      EXPECT_DOUBLE_EQ(*got->pct, *c.pct);
    }
  }
}

std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : chunks) s.Add(c);
  return lines;
}

TEST(LineSplitter, GivesWholeLinesOnlyWhenTheirLineFeedArrives) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view l) { lines.emplace_back(l); });
  s.Add("{\"status\":\"a\"}\n{\"sta");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"a\"}"}));
  s.Add("tus\":\"b\"}");
  EXPECT_EQ(lines.size(), 1u);
  s.Add("\n\n{\"status\":\"c\"}\nleft over");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"status\":\"a\"}", "{\"status\":\"b\"}", "", "{\"status\":\"c\"}"}));
}

TEST(LineSplitter, DecodesACharacterSplitBetweenChunksWhole) {
  // "é" is C3 A9, "€" E2 82 AC: cut inside each.
  EXPECT_EQ(Split({"caf\xC3", "\xA9 \xE2\x82", "\xAC\n"}), (std::vector<std::string>{"caf\xC3\xA9 \xE2\x82\xAC"}));
  // Bytes that are bad in the whole line become U+FFFD.
  EXPECT_EQ(Split({"a\xFF", "b\xC3\n"}), (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                                   "b\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace quenlor::desktop::llm
