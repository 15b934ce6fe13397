#include "desktop/textutil/textutil.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "pkg/base/json.h"

namespace quenlor::desktop::textutil {
namespace {

using Lines = std::vector<std::string>;

nlohmann::json Parse(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : nlohmann::json();
}

TEST(LineRule, OutputLinesAreTheLastOnesLastFirst) {
  struct Case {
    const char* text;
    size_t n;
    Lines want;
  } cases[] = {
      {"a\nb\r\nc\n", 2, {"c", "b"}},
      {"a\nb\r\nc\n", 6, {"c", "b", "a"}},
      {"a\nb", 6, {"b", "a"}},            // a last piece without a line feed is a line
      {"a\r\r\nb\rc", 6, {"b\rc", "a\r"}},  // only the carriage return before the line feed goes
      {"\n\n", 6, {"", ""}},
      {"", 6, {}},
      {"a\n", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " n=" + std::to_string(c.n));
    EXPECT_EQ(CollectOutputLines(c.text, c.n), c.want);
  }
  // The set-up's error message: the last lines in their own order.
  EXPECT_EQ(CollectReversed(CollectOutputLines("1\n2\n3\n4\n5\n6\n7\n8\n", 6)), (Lines{"3", "4", "5", "6", "7", "8"}));
}

TEST(LineRule, SdkmanagerAndNonblankLines) {
  const std::string sdk =
      "Warning: unable to read repositories\r\n"
      "  [=======                                ] 17% Fetch remote repository...  \r\n"
      "\t \r\n"
      "Accept? (y/N): Skipping following packages\n"
      "\u3000Installing system image\u00a0\n"
      "Done. 1 package installed.";
  EXPECT_EQ(CollectSdkmanagerLines(sdk),
            (Lines{"Warning: unable to read repositories", "Installing system image", "Done. 1 package installed."}));

  EXPECT_EQ(CollectNonblankLines("  x  \r\n \t \n\nlast\r"), (Lines{"  x  ", "last\r"}));
  EXPECT_EQ(CollectNonblankLines("\u2003\n"), Lines{}) << "Unicode white space is blank too";
}

TEST(Lists, CopiesReversesAndSplits) {
  Lines target = {"upload"};
  CopyNamesExceptTerminalPeer({"terminal", "Terminal", "peer", "peers", "recording", " peer"}, target);
  EXPECT_EQ(target, (Lines{"upload", "Terminal", "peers", "recording", " peer"}));

  EXPECT_EQ(CollectReversed({"a", "b", "c"}), (Lines{"c", "b", "a"}));

  EXPECT_EQ(CollectSplitPieces("  platform-tools \t emulator\n\u00a0system-images;android-34 "),
            (Lines{"platform-tools", "emulator", "system-images;android-34"}));
  EXPECT_EQ(CollectSplitPieces(" \t\n"), Lines{});
}

TEST(Text, ZeroDigitsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"listen tcp 127.0.0.1:53127: bind", 80, "listen tcp 000.0.0.0:00000: bind"},
      {std::string(100, 'x'), 80, std::string(80, 'x')},
      {"\u00e9t\u00e9 2024 \U0001F600", 8, "\u00e9t\u00e9 0000"},  // é is two bytes, one character
      {"\U0001F600\u0663" "9", 3, "\U0001F600\u0663" "0"},     // an Arabic-Indic digit is no ASCII digit
      {"\xff" "1", 2, "\xff" "0"},  // an invalid byte counts as one character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ZeroDigits(c.text, c.n), c.want);
  }
}

TEST(Text, HexPrefixEncodesTheFirstBytesOnly) {
  // The whole-text forms are base's HexEncode and HexDecode (pkg/base/hex.h).
  EXPECT_EQ(HexLowerPrefix(std::string("\x00\xff\x0a\x01", 4), 3), "00ff0a");
  EXPECT_EQ(HexLowerPrefix("\xab", 8), "ab");
  EXPECT_EQ(HexLowerPrefix("\xab", 0), "");
}

TEST(Text, BreadcrumbsScrubEveryTextToThreeHundredWithOneTime) {
  std::vector<std::pair<std::string, size_t>> calls;
  auto crumbs = BreadcrumbValues({"opened /home/ana", "b"}, -5, [&](std::string_view t, size_t limit) {
    calls.emplace_back(std::string(t), limit);
    return "<" + std::string(t) + ">";
  });
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, size_t>>{{"opened /home/ana", 300}, {"b", 300}}));
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(base::EncodeJSON(crumbs[0]), R"({"msg":"\u003copened /home/ana\u003e","ts":-5})");
  EXPECT_EQ(base::EncodeJSON(crumbs[1], {.escape_html = false}), R"({"msg":"<b>","ts":-5})");
}

TEST(WindowsForms, PathsQuotesAndUtf16) {
  const auto paths = SplitToPaths(R"(C:\Windows;;"C:\Program Files\nodejs"; C:\x ;)");
  EXPECT_EQ(PathsToStrings(paths), (Lines{R"(C:\Windows)", R"("C:\Program Files\nodejs")", R"( C:\x )"}));
  EXPECT_EQ(SplitToPaths(";;"), std::vector<std::filesystem::path>{});
  EXPECT_EQ(PathsToStrings({std::filesystem::path("a\xff" "b")}), Lines{"a\uFFFD" "b"});

  struct Quote {
    const char* text;
    const char* want;
  } quotes[] = {
      {"it's", "'it''s'"}, {"", "''"}, {"''", "''''''"}, {"$env:PATH \"`n", "'$env:PATH \"`n'"},
  };
  for (const auto& q : quotes) EXPECT_EQ(PowershellQuote(q.text), q.want) << q.text;

  struct Units {
    std::string text;
    std::string want;
  } units[] = {
      {"A", std::string("A\0", 2)},
      {"", ""},
      {"\u00e9\u20ac", std::string("\xe9\x00\xac\x20", 4)},
      {"\U0001F600", std::string("\x3d\xd8\x00\xde", 4)},  // U+1F600: D83D DE00
      {"\xff", "\xfd\xff"},                // an invalid byte as U+FFFD
  };
  for (const auto& u : units) EXPECT_EQ(Utf16leBytes(u.text), u.want) << u.text;
}

TEST(Json, NamesAndModelEntries) {
  EXPECT_EQ(CollectJsonNames(Parse(R"([{"name":"a"},{"name":1},"b",{"x":"c"},null,{"name":""},{"name":"d"}])")),
            (Lines{"a", "", "d"}));
  EXPECT_EQ(CollectJsonNames(Parse(R"({"name":"a"})")), Lines{});

  const auto models = CollectModelEntries(Parse(R"([
      {"name":"llama3:8b","size":4661224676},
      {"name":"llama3:8b-ql32k","size":1},
      {"name":"no-size"},
      {"name":"negative","size":-1},
      {"name":"fraction","size":1.5},
      {"name":"text","size":"12"},
      {"size":7},
      {"name":3,"size":18446744073709551615},
      "not an object"])"),
                                          [](std::string_view n) { return n.ends_with("-ql32k"); });
  struct Want {
    std::string name;
    uint64_t size;
  } want[] = {{"llama3:8b", 4661224676ull}, {"no-size", 0},  {"negative", 0}, {"fraction", 0},
              {"text", 0},                  {"", 7},         {"", 18446744073709551615ull}, {"", 0}};
  ASSERT_EQ(models.size(), std::size(want));
  for (size_t i = 0; i < models.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(models[i].name, want[i].name);
    EXPECT_EQ(models[i].size, want[i].size);
  }
}

TEST(Json, IosDevicesAreWhatTheReaderGives) {
  const auto devices = CollectIosDevices(Parse(R"([{"n":"a"},{"skip":true},{"n":"b"}])"),
                                         [](const nlohmann::json& e) -> std::optional<std::string> {
                                           if (!e.contains("n")) return std::nullopt;
                                           return e["n"].get<std::string>();
                                         });
  EXPECT_EQ(devices, (Lines{"a", "b"}));
}

TEST(ConfigDocument, RemoveEntriesNamedKeepsTheOthersInOrder) {
  auto doc = toml::parse(R"(
[[emulators]]
name = "a"
port = 1
[[emulators]]
name = "b"
[[emulators]]
name = "a"
[[emulators]]
port = 4
[[emulators]]
name = 5
[[emulators]]
name = "A"
)");
  toml::array& entries = *doc["emulators"].as_array();
  entries.push_back("a");  // not a table: stays
  RemoveEntriesNamed(entries, "a");
  std::ostringstream text;
  text << toml::json_formatter(entries);
  EXPECT_EQ(entries.size(), 5u) << text.str();
  EXPECT_EQ(entries[0].as_table()->get_as<std::string>("name")->get(), "b");
  EXPECT_EQ(entries[1].as_table()->get_as<int64_t>("port")->get(), 4);
  EXPECT_EQ(entries[2].as_table()->get_as<int64_t>("name")->get(), 5);
  EXPECT_EQ(entries[3].as_table()->get_as<std::string>("name")->get(), "A");
  EXPECT_EQ(entries[4].value<std::string>(), "a");
}

TEST(Records, PendingViewsAndLibraryModels) {
  struct Request {
    std::string id, slug, chat;
    bool answered = false;
  };
  const auto views = CollectPendingViews(std::vector<Request>{{"1", "app", "c1", true}, {"2", "web", "c2"}});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(records::ToJSON(views[0]).dump() + records::ToJSON(views[1]).dump(),
            R"({"id":"1","slug":"app","chat":"c1"}{"id":"2","slug":"web","chat":"c2"})");
  EXPECT_EQ(records::ToJSON(NewLibraryModel("qwen3", "Qwen 3", {"tools"}, {"4b", "8b"})).dump(),
            R"({"name":"qwen3","description":"Qwen 3","capabilities":["tools"],"sizes":["4b","8b"],"pulls":null})");
}

}  // namespace
}  // namespace quenlor::desktop::textutil
