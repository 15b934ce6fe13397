// textchat.json: what a missing, foreign or broken file gives, what a save
// writes, and that copies don't reach the store.
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/file.h"

namespace quenlor::textchat {
namespace {

using tctest::TextChatTest;

TEST_F(TextChatTest, TheStateFileStartsEmptyAndSavesOnlyWhatIsSet) {
  auto s = Make();
  textchat::Settings got = s->GetSettings();
  EXPECT_TRUE(got.Current.empty());
  EXPECT_EQ(got.assistantName(), "Pemmy");
  EXPECT_EQ(got.callUser(), "");

  s->UpdateSettings([](textchat::Settings&) {});
  const std::string path = deps.Dir + "/textchat.json";
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\n  \"imessage\": {\n    \"enabled\": false\n  },\n  \"telegram\": {\n    \"enabled\": false\n  },\n"
            "  \"messenger\": {\n    \"enabled\": false\n  }\n}");
  struct stat fst {}, dst{};
  ASSERT_EQ(::stat(path.c_str(), &fst), 0);
  ASSERT_EQ(::stat(deps.Dir.c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(deps.Dir))
    EXPECT_EQ(e.path().filename(), "textchat.json") << "left behind: " << e.path();
}

TEST_F(TextChatTest, TheStateFileKeepsItsKeysInOrderAndDropsForeignOnes) {
  dir.Write("config/textchat.json",
            R"({"mine":1,"nickname":"Sam","current":{"telegram:b":{"chatId":"c2","project":"/p<2>"},)"
            R"("telegram:a":{"chatId":"c1","project":"/p","held":true}},"lastTexted":"wrong type","userName":"Alex"})");
  auto s = Make();
  textchat::Settings got = s->GetSettings();
  EXPECT_EQ(got.callUser(), "Sam");
  EXPECT_EQ(got.LastTexted, 0) << "a value of the wrong type leaves only that field empty";
  ASSERT_EQ(got.Current.size(), 2u);
  EXPECT_TRUE(got.Current["telegram:a"].Held);

  // A copy is the caller's own.
  got.Current.clear();
  got.IMessage.Handles.push_back("x");
  EXPECT_EQ(s->GetSettings().Current.size(), 2u);
  EXPECT_TRUE(s->GetSettings().IMessage.Handles.empty());

  s->UpdateSettings([](textchat::Settings& st) { st.AppNoticeAt = 7; });
  EXPECT_EQ(*base::ReadFile(deps.Dir + "/textchat.json"),
            "{\n  \"imessage\": {\n    \"enabled\": false\n  },\n  \"telegram\": {\n    \"enabled\": false\n  },\n"
            "  \"messenger\": {\n    \"enabled\": false\n  },\n  \"current\": {\n"
            "    \"telegram:a\": {\n      \"chatId\": \"c1\",\n      \"project\": \"/p\",\n      \"held\": true\n    },\n"
            "    \"telegram:b\": {\n      \"chatId\": \"c2\",\n      \"project\": \"/p\\u003c2\\u003e\"\n    }\n  },\n"
            "  \"appNoticeAt\": 7,\n  \"userName\": \"Alex\",\n  \"nickname\": \"Sam\"\n}");
}

TEST_F(TextChatTest, ABrokenStateFileGivesEmptySettings) {
  dir.Write("config/textchat.json", "{not json");
  auto s = Make();
  EXPECT_EQ(s->GetSettings().assistantName(), "Pemmy");
  s->UpdateSettings([](textchat::Settings& st) { st.AssistantName = "Max"; });
  auto reread = Service::New(deps);
  EXPECT_EQ(reread->GetSettings().assistantName(), "Max") << "the next start reads what was saved";
}

}  // namespace
}  // namespace quenlor::textchat
