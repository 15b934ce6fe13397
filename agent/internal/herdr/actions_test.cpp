#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/internal/herdr/fixture_test.h"
#include "pkg/base/utf8.h"

namespace quenlor::herdr {
namespace {

using nlohmann::json;

TEST(Question, PicksTheFirstQuestionOrTheLastLineOfWords) {
  const std::string long_question = std::string(299, 'a') + "?";
  struct Case {
    const char* name;
    std::string screen;
    std::string want;
  } cases[] = {
      {"boxed question first", "╭─ Edit file? ─╮\n│ Do you want to proceed? │\n❯ 1. Yes", "Edit file?"},
      {"no question: last line of 3 letters", "Working on tests\r\n> ok\r\n", "Working on tests"},
      {"prompt marks and frame cut", "  ┃ › » Allow the command? ┃  ", "Allow the command?"},
      {"lines with few letters skipped", "12345?\nab?\nRun it?", "Run it?"},
      {"crlf lines", "first line\r\nsecond line\r\n", "second line"},
      {"empty", "", ""},
      {"nothing with words", "──────\n> \n12", ""},
      {"long question cut", long_question, std::string(119, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Question(c.screen), c.want) << c.name;
}

TEST(Question, CutsByCharactersNotBytes) {
  std::string line = "Was ";
  for (int i = 0; i < 130; ++i) line += "é";
  line += "?";
  std::string got = Question(line);
  EXPECT_EQ(base::RuneCount(got), 120u);
  EXPECT_TRUE(base::ValidUTF8(got));
  EXPECT_TRUE(base::HasSuffix(got, "é…"));
}

/// A stand-in session with one pane running a shell, and its row.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    herdr_ = testsupport::HerdrStandin::Start({env_.socket(), nullptr});
    ASSERT_NE(herdr_, nullptr);
    std::string ws = herdr_->AddWorkspace("work", base::Getenv("HOME"));
    std::string tab = herdr_->AddTab(ws, "main");
    pane_ = herdr_->AddPane(tab, base::Getenv("HOME"), "printf 'Proceed with the edit?\\n'; exec cat", "claude");
    agent_.Socket = env_.socket();
    agent_.PaneID = pane_;
    agent_.Kind = "claude";
  }

  HerdrEnv env_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::string pane_;
  Agent agent_;
  base::Stop stop_;
};

TEST_F(ActionsTest, AnswerSendsOneKeyByKind) {
  struct Case {
    std::string kind;
    bool approve;
    std::string key;
  } cases[] = {{"codex", true, "y"},    {"claude", true, "enter"}, {"", true, "enter"},
               {"codex", false, "esc"}, {"claude", false, "esc"},  {"", false, "esc"}};
  for (const auto& c : cases) {
    agent_.Kind = c.kind;
    ASSERT_TRUE(Answer(stop_, c.approve, agent_)) << c.kind;
    auto sent = herdr_->Requests("agent.send_keys");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["params"], (json{{"target", pane_}, {"keys", {c.key}}})) << c.kind << " " << c.approve;
  }
}

TEST_F(ActionsTest, PromptSendsTheTextAndPassesHerdrsCodeOn) {
  ASSERT_TRUE(Prompt(stop_, "fix the tests", agent_));
  auto sent = herdr_->Requests("agent.prompt");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"], (json{{"target", pane_}, {"text", "fix the tests"}}));

  herdr_->Fail("agent.prompt", "agent_blocked", "answer the question first");
  auto refused = Prompt(stop_, "more", agent_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(APIErrorCode(refused.error()), "agent_blocked");
  EXPECT_EQ(refused.error().message(), "herdr: agent_blocked: answer the question first");
}

TEST_F(ActionsTest, ReadScreenAsksForTextOrColours) {
  std::string screen;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = ReadScreen(stop_, false, agent_);
    if (r) screen = *r;
    return screen.find("Proceed with the edit?") != std::string::npos;
  }));
  EXPECT_EQ(Question(screen), "Proceed with the edit?");
  auto plain = herdr_->Requests("pane.read").back()["params"];
  EXPECT_EQ(plain, (json{{"pane_id", pane_}, {"source", "visible"}, {"format", "text"}, {"strip_ansi", true}}));

  ASSERT_TRUE(ReadScreen(stop_, true, agent_));
  auto ansi = herdr_->Requests("pane.read").back()["params"];
  EXPECT_EQ(ansi, (json{{"pane_id", pane_}, {"source", "visible"}, {"format", "ansi"}, {"strip_ansi", false}}));
}

TEST_F(ActionsTest, SendTextTypesIntoThePane) {
  ASSERT_TRUE(SendText(stop_, "hello there", agent_));
  auto sent = herdr_->Requests("pane.send_text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"], (json{{"pane_id", pane_}, {"text", "hello there"}}));
  EXPECT_TRUE(WaitUntil(
      [&] { return herdr_->tmux().Capture(herdr_->TmuxPane(pane_), false).find("hello there") != std::string::npos; }));
}

TEST_F(ActionsTest, FailuresComeBackWithAnEmptyScreen) {
  herdr_->Fail("pane.read", "not_found", "no such pane");
  auto r = ReadScreen(stop_, true, agent_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsAPIError(r.error()));

  Agent gone = agent_;
  gone.Socket = base::JoinPath(env_.dir(), "nobody.sock");
  EXPECT_FALSE(ReadScreen(stop_, false, gone));
  EXPECT_FALSE(Prompt(stop_, "x", gone));
}

/// A stand-in herdr-core session with one terminal, and its row.
class CoreActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sock = base::JoinPath(base::Getenv("XDG_RUNTIME_DIR"), "herdr-core/herdr-core-test-acts.sock");
    core_ = testsupport::CoreStandin::Start({sock, nullptr});
    ASSERT_NE(core_, nullptr);
    agent_.Core = true;
    agent_.Socket = sock;
    agent_.PaneID = core_->AddTerminal(base::Getenv("HOME"), {"sh", "-c", "echo 'Shall I go on?'; exec cat"});
    agent_.Kind = "codex";
  }
  std::unique_ptr<testsupport::CoreStandin> core_;
  Agent agent_;
  base::Stop stop_;
};

TEST_F(CoreActionsTest, ActionsGoThroughHerdrCore) {
  ASSERT_TRUE(Answer(stop_, true, agent_));
  auto keys = core_->Requests("terminal.keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["params"]["keys"], json::array({"y"}));
  ASSERT_TRUE(Answer(stop_, false, agent_));
  EXPECT_EQ(core_->Requests("terminal.keys").back()["params"]["keys"], json::array({"esc"}));

  ASSERT_TRUE(Prompt(stop_, "carry on", agent_));
  EXPECT_EQ(core_->Requests("terminal.send").size(), 1u);
  core_->Fail("terminal.send", "the agent is waiting", "blocked", 1);
  auto blocked = Prompt(stop_, "again", agent_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(APIErrorCode(blocked.error()), "agent_blocked");

  std::string screen;
  EXPECT_TRUE(WaitUntil([&] {
    auto r = ReadScreen(stop_, true, agent_);
    if (r) screen = *r;
    return Question(screen) == "Shall I go on?";
  })) << screen;

  size_t before = core_->Requests().size();
  auto r = SendText(stop_, "ls\n", agent_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "herdr-core terminals take named keys, not raw text");
  EXPECT_EQ(core_->Requests().size(), before);
}

}  // namespace
}  // namespace quenlor::herdr
