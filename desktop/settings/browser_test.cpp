#include "desktop/settings/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "desktop/settings/capture.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::settings {
namespace {

using testsupport::TempDir;

TEST(BrowserSettingsTest, WritesTheCompactRecordAndNamesFailures) {
  TempDir tmp;
  std::string dir = tmp.Join("new/quenlor");
  for (bool v : {true, false}) {
    ASSERT_TRUE(SaveBrowserSettings(dir, v));
    EXPECT_EQ(*base::ReadFile(base::JoinPath(dir, "browser-settings.json")),
              v ? R"({"userProfile":true})" : R"({"userProfile":false})");
  }
  EXPECT_EQ(*base::ListNames(dir), std::vector<std::string>{"browser-settings.json"});

  std::string file = tmp.Write("plain-file", "x");
  auto st = SaveBrowserSettings(file, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Couldn't save the browser setting: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();

  // The temporary file carries the process id; a folder in the way of the
  // final name fails the rename and leaves the old state alone.
  TempDir blocked;
  ASSERT_EQ(mkdir(blocked.Join("browser-settings.json").c_str(), 0700), 0);
  blocked.Write("browser-settings.json/keep", "x");
  st = SaveBrowserSettings(blocked.path(), true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename " + blocked.Join("browser-settings.json." +
                                                                 std::to_string(getpid()) + ".tmp")),
            std::string::npos)
      << st.error().message();
}

TEST(LiveBrowserStateTest, AnswersTheTextOfAnObjectAndNullOtherwise) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    nlohmann::ordered_json want;
  } cases[] = {
      {"object with white space", "\n {\"url\": \"https://x\", \"tabs\": [1]}\t\n",
       "\n {\"url\": \"https://x\", \"tabs\": [1]}\t\n"},
      {"empty object", "{}", "{}"},
      {"missing", std::nullopt, nullptr},
      {"array", "[{}]", nullptr},
      {"string", "\"{}\"", nullptr},
      {"trailing text", "{} x", nullptr},
      {"second object", "{}{}", nullptr},
      {"broken", "{\"a\":", nullptr},
      {"not UTF-8", "{\"a\":\"\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    if (c.file) tmp.Write("live/browser.json", *c.file);
    EXPECT_EQ(LiveBrowserState(tmp.path()), c.want);
  }
}

TEST(CaptureRecordsTest, InfoAndWindowForms) {
  EXPECT_EQ(CaptureInfo().dump(), R"({"os":"linux","kind":"x11","picker":false,"border":false})");
  struct Case {
    CaptureWindow w;
    std::string want;
  } cases[] = {
      {{7, "Terminal", "", std::nullopt, "bash", -10, 20, 800, 600},
       R"({"id":7,"app":"Terminal","title":"bash","x":-10,"y":20,"w":800,"h":600})"},
      {{18446744073709551615ull, "Code", "com.example.code", 4242u, "t", 0, 0, 1, 2},
       R"({"id":18446744073709551615,"app":"Code","bundleId":"com.example.code","pid":4242,"title":"t","x":0,"y":0,"w":1,"h":2})"},
      {{1, "a", "", 0u, "", 0, 0, 0, 0}, R"({"id":1,"app":"a","pid":0,"title":"","x":0,"y":0,"w":0,"h":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(c.w).dump(), c.want);
  EXPECT_EQ(ToJSON(std::vector<CaptureWindow>{}).dump(), "[]");
}

}  // namespace
}  // namespace quenlor::desktop::settings
