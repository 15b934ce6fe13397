#include <gtest/gtest.h>

#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {
namespace {

TEST(HostingEvent, KeysInRecordOrderWithEmptyOnesLeftOut) {
  struct Case {
    const char* name;
    Event event;
    std::string json;
  } cases[] = {
      {"phase", Event{.Type = "phase", .Phase = "building", .Label = "Building the site"},
       R"({"type":"phase","phase":"building","label":"Building the site"})"},
      {"done without warnings",
       Event{.Type = "done", .Label = "Deployed", .URL = "https://a.test", .FileCount = 3, .Bytes = 5000000000},
       R"({"type":"done","label":"Deployed","url":"https://a.test","fileCount":3,"bytes":5000000000})"},
      {"done with warnings", Event{.Type = "done", .Warnings = {"first", "second"}},
       R"({"type":"done","warnings":["first","second"]})"},
      {"error with code", Event{.Type = "error", .Message = "The name is taken", .Code = "slug_taken"},
       R"({"type":"error","message":"The name is taken","code":"slug_taken"})"},
      {"log escapes markup", Event{.Type = "log", .Data = "<b>&</b>\n"},
       R"({"type":"log","data":"\u003cb\u003e\u0026\u003c/b\u003e\n"})"},
      {"empty type stays", Event{}, R"({"type":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventJSON(c.event), c.json);
  }
}

// Build output is whatever the tools print: bytes that are not UTF-8 are
// replaced, never thrown on.
TEST(HostingEvent, BadUTF8InBuildOutputIsReplaced) {
  Event e{.Type = "log", .Data = std::string("ok \xff\xfe end\n"), .Warnings = {std::string("\xc3")}};
  std::string json;
  ASSERT_NO_THROW(json = EventJSON(e));
  EXPECT_EQ(json, "{\"type\":\"log\",\"data\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\\n\",\"warnings\":[\"\xef\xbf\xbd\"]}");
}

}  // namespace
}  // namespace quenlor::hosting
