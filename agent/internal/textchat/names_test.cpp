// Names by text and the texting settings operations: which texts name the
// assistant or the user, which names are refused, how names are cleaned,
// and what "text_get" and "text_set" answer and store.
#include <string>
#include <vector>

#include "agent/internal/textchat/fixture_test.h"
#include "pkg/base/file.h"
#include "testsupport/text_relay.h"

namespace quenlor::textchat {
namespace {

using tctest::TextChatTest;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanName, CollapsesSpaceDropsMarksAndCutsAt30Characters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Mary \t\n Jane  ", "Mary Jane"},
      {"Mary\tJane", "Mary Jane"},  // a tab is white space, not a dropped control character
      {"Mary\u00a0\u2003Jane", "Mary Jane"},
      {"Sa\"m\\`", "Sam"},
      {"\\ Sam", "Sam"},  // a dropped character leaves no space at the ends
      {"Sam \" Max", "Sam Max"},
      {"Sa\x01m\x1f", "Sam"},
      {repeat("a", 40), repeat("a", 30)},
      {repeat("\u00f6", 35), repeat("\u00f6", 30)},  // characters, not bytes
      {repeat("b", 29) + " xyz", repeat("b", 29)},   // trimmed again after the cut
      {repeat("c", 30), repeat("c", 30)},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanName(c.in), c.want);
  }
}

TEST(ValidName, StripsQuotesAndRefusesWhatIsNoName) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"Sam", true, "Sam"},
      {"  \"Sam\"  ", true, "Sam"},
      {"'Sam'", true, "Sam"},
      {"\u201cSam\u201d", true, "Sam"},
      {"\u2018Sam\u2019", true, "Sam"},
      {"Anne-Marie", true, "Anne-Marie"},
      {"O'Brien", true, "O'Brien"},
      {"Dr. Who", true, "Dr. Who"},
      {"Zo\u00eb", true, "Zo\u00eb"},
      {"Jos\u00e9 Mar\u00eda Luz", true, "Jos\u00e9 Mar\u00eda Luz"},
      {"\u674e\u5c0f\u9f99", true, "\u674e\u5c0f\u9f99"},
      // The refused words count only as whole words.
      {"Sonia", true, "Sonia"},
      {"Ifeoma", true, "Ifeoma"},
      {"Atlas Nowak", true, "Atlas Nowak"},
      {"Jon", true, "Jon"},
      {"Erin Pat", true, "Erin Pat"},
      {"Mary  \t Jane", true, "Mary Jane"},
      {"", false, ""},
      {"\"\"", false, ""},
      {"\u201c \u201d", false, ""},
      {"when it's done", false, ""},
      {"back later", false, ""},
      {"ON", false, ""},
      {"Maybe", false, ""},
      {"Sam Tomorrow", false, ""},
      {"Sam2", false, ""},
      {"R2D2", false, ""},
      {"Dr. Who Jr Junior", false, ""},
      {"Sam!", false, ""},
      {"Sam, Max", false, ""},
      {"Sam_", false, ""},
      {"sam@example", false, ""},
      {"<b>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string name = "untouched";
    EXPECT_EQ(validName(c.in, &name), c.ok);
    if (c.ok) {
      EXPECT_EQ(name, c.want);
    }
  }
}

TEST_F(TextChatTest, NameCommandsNameTheAssistantAndTheUser) {
  auto s = Make();
  struct Case {
    std::string text;
    std::string userName;  // stored before the text
    bool handled;
    std::string reply, assistant, nickname;  // the reply and what is stored after it
  } cases[] = {
      {"Call me Sam.", "", true, "OK, I'll call you Sam.", "", "Sam"},
      {"Please call yourself Max!", "", true, "OK, I'm Max now.", "Max", ""},
      {"  Hey Pemmy, call me   Sam!!  ", "", true, "OK, I'll call you Sam.", "", "Sam"},
      {"ok please my nickname is \u201cSammy\u201d.", "", true, "OK, I'll call you Sammy.", "", "Sammy"},
      {"from now on, call me Anne-Marie", "", true, "OK, I'll call you Anne-Marie.", "", "Anne-Marie"},
      {"REFER TO ME AS BOSS", "", true, "OK, I'll call you BOSS.", "", "BOSS"},
      {"call me Mary\tJane", "", true, "OK, I'll call you Mary Jane.", "", "Mary Jane"},
      {"I'll call you Max", "", true, "OK, I'm Max now.", "Max", ""},
      {"ill call you Max", "", true, "OK, I'm Max now.", "Max", ""},
      {"your name is now Juniper.", "", true, "OK, I'm Juniper now.", "Juniper", ""},
      {"From now on you're Rex", "", true, "OK, I'm Rex now.", "Rex", ""},
      {"rename yourself to Dot", "", true, "OK, I'm Dot now.", "Dot", ""},
      {"be called Robo", "", true, "OK, I'm Robo now.", "Robo", ""},
      // Resets come first and need no name.
      {"go back to being Pemmy", "", true, "OK, I'm Pemmy again.", "", ""},
      {"Please use your real name.", "", true, "OK, I'm Pemmy again.", "", ""},
      {"Forget my nickname", "Alex", true, "OK, I'll call you Alex.", "", ""},
      {"forget my nickname", "", true, "OK, no more nickname.", "", ""},
      {"just use my real name", "", true, "OK, no more nickname.", "", ""},
      {"stop calling me Boss!", "Alex", true, "OK, I'll call you Alex.", "", ""},
      // A pattern with a refused name is no command: the text goes on to the chat.
      {"Call me when it's done", "", false, "", "", ""},
      {"call me back later", "", false, "", "", ""},
      {"From now on call me Dr. Who Jr Junior", "", false, "", "", ""},
      {"call me 2morrow", "", false, "", "", ""},
      {"call yourself whatever, fix the login page", "", false, "", "", ""},
      {"please call me", "", false, "", "", ""},
      {"can you call me a taxi", "", false, "", "", ""},
      {"help me rename the login page", "", false, "", "", ""},
      // At most 60 characters (code points, not bytes); the name is cut to 30.
      {"call me " + repeat("\u00e9", 52), "", true, "OK, I'll call you " + repeat("\u00e9", 30) + ".", "",
       repeat("\u00e9", 30)},
      {"call me " + repeat("\u00e9", 53), "", false, "", "", ""},
      {"   call me " + repeat("a", 52) + "   ", "", true, "OK, I'll call you " + repeat("a", 30) + ".", "",
       repeat("a", 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    s->UpdateSettings([&](textchat::Settings& st) {
      st.AssistantName = "Before";
      st.Nickname = "Before";
      st.UserName = c.userName;
    });
    std::string reply = "untouched";
    ASSERT_EQ(internals(*s).nameCommand(c.text, &reply), c.handled);
    const textchat::Settings got = s->GetSettings();
    if (!c.handled) {
      EXPECT_EQ(reply, "untouched");
      EXPECT_EQ(got.AssistantName, "Before");
      EXPECT_EQ(got.Nickname, "Before");
      continue;
    }
    EXPECT_EQ(reply, c.reply);
    const bool namesAssistant = c.reply.rfind("OK, I'm", 0) == 0;
    EXPECT_EQ(got.AssistantName, namesAssistant ? c.assistant : "Before");
    EXPECT_EQ(got.Nickname, namesAssistant ? "Before" : c.nickname);
    EXPECT_EQ(got.UserName, c.userName) << "a name command never changes the user's name";
  }
}

TEST_F(TextChatTest, ANameCommandIsSavedInTheStateFile) {
  auto s = Make();
  std::string reply;
  EXPECT_FALSE(internals(*s).nameCommand("call yourself <Max>", &reply)) << "'<' is no letter of a name";
  ASSERT_TRUE(internals(*s).nameCommand("call yourself Max", &reply));
  ASSERT_TRUE(internals(*s).nameCommand("call me Sam", &reply));
  auto next = Service::New(deps);
  EXPECT_EQ(next->GetSettings().assistantName(), "Max");
  EXPECT_EQ(next->GetSettings().callUser(), "Sam");
}

TEST_F(TextChatTest, TextGetAnswersTheSettingsView) {
  auto s = Make();
  auto empty = s->Op("text_get", "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty,
            R"({"imessage":{"available":false,"enabled":false,"mode":"self","handles":[]},)"
            R"("answers":true,"approvals":true,"assistantName":"Pemmy"})");

  s->UpdateSettings([](textchat::Settings& st) {
    st.IMessage = {.Enabled = true, .Mode = "account", .Handles = {"+15551234567", "me@example.com"},
                   .LastRowID = 42, .Problem = "Full Disk Access is off"};
    st.LastTexted = 1767171600;
    st.NoApprovals = true;
    st.AssistantName = "M&M <3";
    st.UserName = "Alex";
    st.Nickname = "Sam";
  });
  auto full = s->Op("text_get", "{}");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full,
            R"({"imessage":{"available":false,"enabled":true,"mode":"account",)"
            R"("handles":["+15551234567","me@example.com"],"problem":"Full Disk Access is off"},)"
            R"("lastTexted":1767171600,"answers":true,"approvals":false,"assistantName":"M\u0026M \u003c3",)"
            R"("userName":"Alex","nickname":"Sam"})");
}

TEST_F(TextChatTest, TextSetStoresWhatIsGivenAndAnswersTheView) {
  auto s = Make();
  s->UpdateSettings([](textchat::Settings& st) {
    st.AssistantName = "Old";
    st.UserName = "Alex";
    st.Nickname = "Sam";
    st.IMessage = {.Enabled = true, .Mode = "account", .Handles = {"old@example.com"}, .LastRowID = 42,
                   .Problem = "Messages can't be read"};
  });

  // No key: nothing changes.
  auto same = s->Op("text_set", "{}");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, *s->Op("text_get", ""));
  EXPECT_EQ(s->GetSettings().callUser(), "Sam");

  auto got = s->Op("text_set", R"({"assistantName":"  Juni\tper  ","userName":"Al \"Bo\"","nickname":"",)"
                               R"("approvals":false})");
  ASSERT_TRUE(got) << got.error().message();
  textchat::Settings st = s->GetSettings();
  EXPECT_EQ(st.AssistantName, "Juni per");
  EXPECT_EQ(st.UserName, "Al Bo");
  EXPECT_EQ(st.Nickname, "") << "an empty value clears";
  EXPECT_TRUE(st.NoApprovals);
  EXPECT_TRUE(st.IMessage.Enabled) << "an absent imessage leaves the iMessage settings alone";
  EXPECT_EQ(*got, *s->Op("text_get", ""));

  ASSERT_TRUE(s->Op("text_set", R"({"approvals":true,"assistantName":""})"));
  st = s->GetSettings();
  EXPECT_FALSE(st.NoApprovals);
  EXPECT_EQ(st.assistantName(), "Pemmy");

  // The iMessage settings: off, the mode, the handles that have a key, no problem.
  struct Case {
    std::string imessage;
    std::string mode;
    std::vector<std::string> handles;
  } cases[] = {
      {R"({"enabled":false,"mode":"account","handles":[" +1 (555) 123-4567 ","","  ","1234","Me@Example.com","abc",)"
       R"("12-34-5"]})",
       "account",
       {"+1 (555) 123-4567", "Me@Example.com", "12-34-5"}},
      {R"({"mode":"Account","handles":["me@example.com"]})", "self", {"me@example.com"}},
      {R"({"mode":"whatever"})", "self", {}},
      {R"({})", "self", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imessage);
    s->UpdateSettings([](textchat::Settings& st) {
      st.IMessage = {.Enabled = true, .Mode = "account", .Handles = {"old@example.com"}, .LastRowID = 42,
                     .Problem = "Messages can't be read"};
    });
    auto r = s->Op("text_set", R"({"imessage":)" + c.imessage + "}");
    ASSERT_TRUE(r) << r.error().message();
    const IMessageSettings im = s->GetSettings().IMessage;
    EXPECT_FALSE(im.Enabled);
    EXPECT_EQ(im.Mode, c.mode);
    EXPECT_EQ(im.Handles, c.handles);
    EXPECT_EQ(im.Problem, "");
    EXPECT_EQ(im.LastRowID, 42) << "the read position stays";
  }
  auto saved = base::ReadFile(deps.Dir + "/textchat.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"mode\": \"self\""), std::string::npos) << *saved;
}

TEST_F(TextChatTest, TextOperationsFailWithTheirSentences) {
  auto s = Make();
  s->UpdateSettings([](textchat::Settings& st) {
    st.IMessage.Handles = {"me@example.com"};
    st.Nickname = "Before";
  });
  struct Case {
    std::string op, body;
    std::string err;       // the whole message, or its start when prefix
    bool prefix;
    std::string nickname;  // stored after the call
  } cases[] = {
      // A refused iMessage switch keeps what came before it in the request.
      {"text_set", R"({"nickname":"Sam","imessage":{"enabled":true,"handles":[]}})", "iMessage texting needs a Mac",
       false, "Sam"},
      // A request that doesn't decode changes nothing.
      {"text_set", "{not json", "bad request: ", true, "Before"},
      {"text_set", R"({"nickname":"Max","approvals":"yes"})", "bad request: approvals must be true or false", false,
       "Before"},
      {"text_set", R"({"nickname":"Max","imessage":{"handles":[1]}})", "bad request: ", true, "Before"},
      {"text_set", R"({"nickname":"Max","imessage":"on"})", "bad request: ", true, "Before"},
      {"text_set", R"({"nickname":7})", "bad request: nickname must be a string", false, "Before"},
      {"text_set", "[]", "bad request: ", true, "Before"},
      {"text_test_imessage", "{}", "set up iMessage first", false, "Before"},
      {"text_nope", "{}", "unknown op \"text_nope\"", false, "Before"},
      {"text_\"x\"\n", "{}", "unknown op \"text_\\\"x\\\"\\n\"", false, "Before"},
      {"", "{}", "unknown op \"\"", false, "Before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.body);
    s->UpdateSettings([](textchat::Settings& st) { st.Nickname = "Before"; });
    auto r = s->Op(c.op, c.body);
    ASSERT_FALSE(r) << *r;
    if (c.prefix) {
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.err.size()) << "the decoder's message follows";
    } else {
      EXPECT_EQ(r.error().message(), c.err);
    }
    const textchat::Settings st = s->GetSettings();
    EXPECT_EQ(st.Nickname, c.nickname);
    EXPECT_FALSE(st.IMessage.Enabled);
    EXPECT_EQ(st.IMessage.Handles, std::vector<std::string>{"me@example.com"});
  }
}

TEST_F(TextChatTest, TextedNamesAreAnsweredAndGoWithEveryTurn) {
  Project("shop", {{"c1", Entry("Fix login", 100)}});
  auto s = Make();
  Text("Please call yourself Max!");
  Text("Call me Sam.");
  Text("Call me when it's done");
  Text("help");

  // Beside the name answers come the away notice and the chat's announcement.
  std::vector<std::string> answers;
  for (const auto& t : tg->Sent()) {
    EXPECT_EQ(t.to, "u1");
    if (t.text.rfind("OK, ", 0) == 0) answers.push_back(t.text);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"OK, I'm Max now.", "OK, I'll call you Sam."})) << tg->Transcript();
  ASSERT_FALSE(tg->Sent().empty());
  EXPECT_EQ(tg->Sent().back().text.rfind("Hi Sam, I'm Max. ", 0), 0u) << tg->Transcript();

  // The refused name is a message for the current chat, with both names.
  const auto turns = Started();
  ASSERT_EQ(turns.size(), 1u) << tg->Transcript();
  EXPECT_EQ(turns[0].Message, "Call me when it's done");
  EXPECT_EQ(turns[0].ChatID, "c1");
  EXPECT_EQ(turns[0].AssistantName, "Max");
  EXPECT_EQ(turns[0].UserName, "Sam");
  EXPECT_EQ(s->GetSettings().Nickname, "Sam");
}

TEST_F(TextChatTest, TheViewAsksTheRelayAfreshWhoAnswersTexts) {
  testsupport::TextRelay relay;
  auto s = Make();
  s->EnableRelay({relay.URL(), [] { return std::string("device-token"); }});

  struct Step {
    bool relayAnswers;
    std::string want;
  } steps[] = {{false, R"("answers":false)"}, {true, R"("answers":true)"}, {false, R"("answers":false)"}};
  size_t checks = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.want);
    relay.SetAnswers(step.relayAnswers);
    auto v = s->Op("text_get", "");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_NE(v->find(step.want), std::string::npos) << *v;
    EXPECT_EQ(relay.HandlerChecks(), ++checks) << "every view checks, however recent the last check";
  }
  // text_set answers the view after its change, checked afresh as well.
  relay.SetAnswers(true);
  auto set = s->Op("text_set", R"({"nickname":"Sam"})");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_NE(set->find(R"("answers":true)"), std::string::npos) << *set;
  EXPECT_NE(set->find(R"("nickname":"Sam")"), std::string::npos) << *set;
  EXPECT_EQ(relay.HandlerChecks(), checks + 1);
}

}  // namespace
}  // namespace quenlor::textchat
