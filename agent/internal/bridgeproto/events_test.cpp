#include "agent/internal/bridgeproto/events.h"

#include <gtest/gtest.h>

#include "agent/internal/bridgeproto/line_reader.h"

namespace quenlor::bridgeproto {
namespace {

using nlohmann::json;

Event Decode(const json& j) {
  auto e = DecodeEvent(j);
  EXPECT_TRUE(e) << j.dump();
  return e ? *e : Event{};
}

TEST(DecodeEvent, ReadsTheKeysOfEachKind) {
  Event text = Decode({{"t", "text"}, {"text", "hi"}});
  EXPECT_EQ(text.kind, EventKind::kText);
  EXPECT_EQ(text.text, "hi");

  EXPECT_EQ(Decode({{"t", "tool"}, {"name", "Bash"}}).kind, EventKind::kTool);

  Event err = Decode({{"t", "error"}, {"message", "boom"}});
  EXPECT_EQ(err.kind, EventKind::kError);
  EXPECT_EQ(err.message, "boom");

  Event res = Decode({{"t", "result"}, {"is_error", true}, {"message", "quota"}});
  EXPECT_EQ(res.kind, EventKind::kResult);
  EXPECT_TRUE(res.is_error);
  EXPECT_EQ(res.message, "quota");

  Event q = Decode(json::parse(R"({"t":"question","id":"q7","questions":[
      {"question":"Which?","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]},
      {"question":"Sure?","options":[{"label":"Yes"}]}]})"));
  EXPECT_EQ(q.kind, EventKind::kQuestion);
  EXPECT_EQ(q.id, "q7");
  ASSERT_EQ(q.questions.size(), 2u);
  EXPECT_EQ(q.questions[0].question, "Which?");
  EXPECT_TRUE(q.questions[0].multi_select);
  EXPECT_EQ(q.questions[0].options, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(q.questions[1].multi_select);

  Event p = Decode(json::parse(R"({"t":"permission","id":"p1","name":"mcp__srv__deploy",
      "displayName":"Deploy","title":"Deploy the site","input":{"url":"https://x.test"}})"));
  EXPECT_EQ(p.kind, EventKind::kPermission);
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.name, "mcp__srv__deploy");
  EXPECT_EQ(p.display_name, "Deploy");
  EXPECT_EQ(p.title, "Deploy the site");
  EXPECT_EQ(p.input, json({{"url", "https://x.test"}}));

  Event s1 = Decode({{"t", "secret_request"}, {"label", "Stripe key"}, {"name", "STRIPE_KEY"}});
  EXPECT_EQ(s1.kind, EventKind::kSecretRequest);
  EXPECT_EQ(SecretLabel(s1), "Stripe key");
  EXPECT_EQ(SecretLabel(Decode({{"t", "secret_request"}, {"name", "STRIPE_KEY"}})), "STRIPE_KEY");

  const json approval = {{"t", "automation_approval"}, {"automation", {{"id", "a1"}}}};
  Event a = Decode(approval);
  EXPECT_EQ(a.kind, EventKind::kAutomationApproval);
  EXPECT_EQ(a.raw, approval);
}

TEST(DecodeEvent, PassesUnknownKindsThroughAndSkipsEmptyQuestions) {
  const json odd = json::parse(R"({"t":"usage","tokens":{"in":12,"out":3.5},"extra":[null,true]})");
  Event e = Decode(odd);
  EXPECT_EQ(e.kind, EventKind::kOther);
  EXPECT_EQ(e.type, "usage");
  EXPECT_EQ(e.raw, odd);

  EXPECT_EQ(Decode({{"x", 1}}).kind, EventKind::kOther);
  EXPECT_EQ(Decode({{"t", 5}}).type, "");

  EXPECT_FALSE(DecodeEvent({{"t", "question"}, {"id", "q"}}));
  EXPECT_FALSE(DecodeEvent({{"t", "question"}, {"id", "q"}, {"questions", json::array()}}));
  EXPECT_FALSE(DecodeEvent({{"t", "question"}, {"id", "q"}, {"questions", "Which?"}}));

  // Members of the wrong type read as empty instead of throwing.
  Event bad = Decode({{"t", "permission"}, {"id", 3}, {"input", "ls"}, {"name", json::array()}});
  EXPECT_EQ(bad.id, "");
  EXPECT_EQ(bad.name, "");
  EXPECT_TRUE(bad.input.is_object());
}

// Output as the script prints it, through the reader, into the reply.
struct Turn {
  ReplyAccumulator acc;
  LineReader reader;
  void Feed(const std::string& out) {
    for (const auto& line : reader.Feed(out))
      if (auto e = DecodeEvent(line)) acc.Add(*e);
  }
};

TEST(ReplyAccumulator, FollowsTheTurn) {
  struct Case {
    const char* name;
    std::string out;
    std::string reply;
    std::vector<std::string> errors;
    bool done;
  };
  const std::vector<Case> cases = {
      {"pieces are appended",
       "{\"t\":\"text\",\"text\":\"Hel\"}\n{\"t\":\"text\",\"text\":\"lo\"}\n{\"t\":\"result\"}\n", "Hello", {}, true},
      {"a tool use keeps only the text after it",
       "{\"t\":\"text\",\"text\":\"first\"}\n{\"t\":\"tool\"}\n{\"t\":\"text\",\"text\":\"last\"}\n", "last", {},
       false},
      {"garbage between lines changes nothing",
       "{\"t\":\"text\",\"text\":\"a\"}\n  \nnope\n{\"t\":\"tool\"\n{\"t\":\"text\",\"text\":\"b\"}\n", "ab", {},
       false},
      {"a result without error ends the turn with no text", "{\"t\":\"result\",\"is_error\":false}\n", "", {}, true},
      {"errors with a message are kept, empty ones ignored",
       "{\"t\":\"error\",\"message\":\"\"}\n{\"t\":\"error\",\"message\":\"rate limited\"}\n"
       "{\"t\":\"error\"}\n{\"t\":\"result\",\"is_error\":true,\"message\":\"failed\"}\n",
       "", {"rate limited", "failed"}, true},
      {"an error result without a message adds none", "{\"t\":\"result\",\"is_error\":true,\"message\":\"\"}\n", "",
       {}, true},
      {"a result message without is_error is no error", "{\"t\":\"result\",\"message\":\"ok\"}\n", "", {}, true},
      {"nothing after the result counts",
       "{\"t\":\"text\",\"text\":\"done\"}\n{\"t\":\"result\"}\n{\"t\":\"tool\"}\n{\"t\":\"text\",\"text\":\"x\"}\n"
       "{\"t\":\"error\",\"message\":\"late\"}\n",
       "done", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t;
    t.Feed(c.out);
    EXPECT_EQ(t.acc.reply(), c.reply);
    EXPECT_EQ(t.acc.errors(), c.errors);
    EXPECT_EQ(t.acc.done(), c.done);
  }
}

}  // namespace
}  // namespace quenlor::bridgeproto
