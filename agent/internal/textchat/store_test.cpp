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

/// A service whose away mode already reports to telegram:u1 (so that its
/// texts change nothing else), with a "messenger" channel beside "telegram".
class TextedTest : public TextChatTest {
 protected:
  void MakeBoth() {
    Make();
    svc->UpdateSettings([](textchat::Settings& s) { s.Away = "telegram:u1"; });
    svc->AddChannel(std::make_shared<tctest::FakeChannel>("messenger", 2000, 0));
  }
  void FromMessenger(const std::string& text) {
    svc->Handle(Inbound{.Channel = "messenger", .From = "m1", .ID = "", .Text = text, .Files = {}});
  }
  std::string File() { return base::ReadFile(deps.Dir + "/textchat.json").value_or(""); }
};

TEST_F(TextedTest, AStreamOfTextsDoesNotRewriteTheStateFileForEachOne) {
  MakeBoth();
  FromMessenger("help");
  EXPECT_NE(File().find("\"lastTexted\": "), std::string::npos) << "the first text is saved at once";
  for (int i = 0; i < 50; i++) Text("help");
  const textchat::Settings s = svc->GetSettings();
  EXPECT_EQ(s.LastTelegram, "telegram:u1");
  EXPECT_GT(s.LastTexted, 0);
  EXPECT_NE(svc->Op("text_get", "").value_or("").find("\"lastTexted\":"), std::string::npos);
  EXPECT_EQ(File().find("lastTelegram"), std::string::npos) << "saved again for a text of the stream";
  // The service saves the time on its way out.
  svc.reset();
  EXPECT_NE(File().find("\"lastTelegram\": \"telegram:u1\""), std::string::npos) << File();
}

TEST_F(TextedTest, TheTimeOfTheLastTextIsSavedAtTheEndOfTheSpell) {
  deps.Times.textedSaveEvery = std::chrono::milliseconds(50);
  MakeBoth();
  FromMessenger("help");
  Text("help");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return File().find("\"lastTelegram\": \"telegram:u1\"") != std::string::npos; }));
}

TEST_F(TextChatTest, TheIMessageHandlesAreCapped) {
  // A file of an earlier run with a flood of handles loads capped.
  std::string many;
  for (int i = 0; i < 150000; i++) many += std::string(many.empty() ? "" : ",") + "\"+1555" + std::to_string(1000000 + i) + "\"";
  dir.Write("config/textchat.json", R"({"imessage":{"handles":[)" + many + "]}}");
  auto s = Make();
  EXPECT_EQ(s->GetSettings().IMessage.Handles.size(), kMaxHandles);
  EXPECT_EQ(s->GetSettings().IMessage.Handles[0], "+15551000000");
  // So does a settings change of the app, and the file stays small.
  ASSERT_TRUE(s->Op("text_set", R"({"imessage":{"handles":[)" + many + R"(,"a@b.c"]}})"));
  EXPECT_EQ(s->GetSettings().IMessage.Handles.size(), kMaxHandles);
  EXPECT_LT(base::ReadFile(deps.Dir + "/textchat.json").value_or("").size(), 16u * 1024);
  ASSERT_TRUE(s->Op("text_set", R"({"imessage":{"handles":[")" + std::string(300, 'a') + R"(@b.c", "me@x.org"]}})"));
  EXPECT_EQ(s->GetSettings().IMessage.Handles, std::vector<std::string>{"me@x.org"}) << "a handle too long is dropped";
}

}  // namespace
}  // namespace quenlor::textchat
