#include "agent/internal/tasks/chat_tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/internal/framework/framework.h"
#include "agent/internal/tasks/helper_fakes_test.h"
#include "agent/internal/tasks/helper_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using testing::Call;
using testing::CommandError;
using testing::Fakes;
using testing::TaskArgv;
using testsupport::TempDir;
using Json = nlohmann::json;
using Args = std::vector<std::string>;

// The variables an enclosing assistant session leaves behind.
const char* const kOuterSession[] = {"CLAUDECODE",
                                     "CLAUDE_CODE_ENTRYPOINT",
                                     "CLAUDE_CODE_CHILD_SESSION",
                                     "CLAUDE_CODE_SESSION_ID",
                                     "CLAUDE_CODE_SESSION_ATTENDED",
                                     "CLAUDE_CODE_MESSAGING_SOCKET",
                                     "CLAUDE_CODE_MESSAGING_TOKEN",
                                     "CLAUDE_CODE_EXECPATH",
                                     "CLAUDE_PID"};

// Fake assistants and a fake login shell: the shell records how it was
// started and runs the command it was given under the real sh; started as
// the hand-over shell (-l) it ends at once.
class ChatTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.Add("claude", "[ \"$1\" = --resume ] && [ -n \"$FAKE_RESUME_FAIL\" ] && exit 1; exit 0");
    fakes_.Add("ollama");
    fakes_.Add("node");
    shell_ = fakes_.Add("loginsh", "case $1 in -lic) exec /bin/sh -c \"$2\" ;; esac; exit 0");
  }

  // Runs the task as a terminal does, with every clear-list variable set.
  testing::Run RunChat(const std::string& task, const Json& opts, std::map<std::string, std::string> vars = {}) {
    vars.emplace("SHELL", shell_);
    for (const char* v : kOuterSession) vars.emplace(v, "from-outer-session");
    return fakes_.RunTask(TaskArgv(task, opts.dump()), project_.path(), vars, true);
  }

  // The calls of the run, with the login shell's first call (-lic and the
  // command) checked and dropped.
  std::vector<Call> ChatCalls(const testing::Run& run) {
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("__QUENLOR_DONE_0__"), std::string::npos) << run.out;
    std::vector<Call> calls = run.calls;
    EXPECT_GE(calls.size(), 2u);
    if (calls.size() < 2) return {};
    EXPECT_EQ(calls.front().tool, "loginsh");
    EXPECT_EQ(calls.front().args.size(), 2u);
    if (!calls.front().args.empty()) {
      EXPECT_EQ(calls.front().args[0], "-lic");
    }
    calls.erase(calls.begin());
    return calls;
  }

  // No variable of the clear-list reached the assistant.
  static void ExpectCleared(const Call& c) {
    for (const char* v : kOuterSession) EXPECT_EQ(c.env.count(v), 0u) << c.tool << " got " << v;
  }

  Fakes fakes_;
  TempDir project_;
  std::string shell_;
};

TEST_F(ChatTasks, ClaudeStartsOrResumesTheSessionThenHandsOverToTheLoginShell) {
  const std::string id = "0f8e2c1a-4b6d-4e3f-9a7b-1c2d3e4f5a6b";
  {
    auto calls = ChatCalls(RunChat("chat-terminal", {{"sessionId", id}}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "claude");
    EXPECT_EQ(calls[0].args, (Args{"--session-id", id}));
    ExpectCleared(calls[0]);
    EXPECT_EQ(calls[1].tool, "loginsh");
    EXPECT_EQ(calls[1].args, (Args{"-l"}));
  }
  {
    // A session that resumes is not started again.
    auto calls = ChatCalls(RunChat("chat-terminal", {{"sessionId", id}, {"resume", true}}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (Args{"--resume", id}));
    ExpectCleared(calls[0]);
    EXPECT_EQ(calls[1].args, (Args{"-l"}));
  }
  {
    // One that cannot be resumed is started under its id.
    auto calls = ChatCalls(RunChat("chat-terminal", {{"sessionId", id}, {"resume", true}}, {{"FAKE_RESUME_FAIL", "1"}}));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, (Args{"--resume", id}));
    EXPECT_EQ(calls[1].tool, "claude");
    EXPECT_EQ(calls[1].args, (Args{"--session-id", id}));
    ExpectCleared(calls[1]);
    EXPECT_EQ(calls[2].args, (Args{"-l"}));
  }
  // Any provider but exactly "local" is the Claude program.
  auto calls = ChatCalls(RunChat("chat-terminal", {{"provider", "Local"}, {"localModel", "m"}, {"sessionId", "s1"}}));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].tool, "claude");
  EXPECT_EQ(calls[0].args, (Args{"--session-id", "s1"}));
}

TEST_F(ChatTasks, ALocalModelRunsInOllamaWithItsNameAsOneWord) {
  for (const std::string model : {"llama3.2:1b", "it's", "x';touch${IFS}pwned;'", "a\"$(id)\"`id`"}) {
    SCOPED_TRACE(model);
    auto calls = ChatCalls(RunChat("chat-terminal", {{"provider", "local"}, {"localModel", " " + model + " "}}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "ollama");
    EXPECT_EQ(calls[0].args, (Args{"run", model}));
    EXPECT_EQ(calls[1].args, (Args{"-l"}));
  }
  EXPECT_FALSE(base::FileExists(project_.Join("pwned")));
  auto plan = fakes_.tasks->Build({"chat-terminal", R"({"provider":"local","localModel":"it's"})", "", true});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Argv.empty() && plan->Env.empty() && plan->ExitFile.empty());
  // Inside the login shell's quoted command, the model's own quote is the
  // quoted quote of a quoted word.
  EXPECT_NE(plan->Shell.find("ollama run '\\''it'\\''\\'\\'''\\''s'\\''"), std::string::npos) << plan->Shell;
}

TEST_F(ChatTasks, ChatTerminalRefusals) {
  const std::string id128 = std::string(1, 'a').append(127, '-');
  const std::string id129 = id128 + "b";
  EXPECT_EQ(CommandError(*fakes_.tasks, "chat-terminal", Json{{"sessionId", id128}}.dump()), "");
  struct Case {
    Json opts;
    std::string message;
  } cases[] = {
      {{{"sessionId", id129}}, "chat-terminal: \"" + id129 + "\" isn't a chat session id"},
      {{{"sessionId", "-abc"}}, "chat-terminal: \"-abc\" isn't a chat session id"},
      {{{"sessionId", "abc\n"}}, "chat-terminal: \"abc\\n\" isn't a chat session id"},
      {{{"sessionId", "a_b"}}, "chat-terminal: \"a_b\" isn't a chat session id"},
      {Json::object(), "chat-terminal: \"\" isn't a chat session id"},
      {{{"provider", "Local"}, {"localModel", "m"}}, "chat-terminal: \"\" isn't a chat session id"},
      {{{"provider", "local"}}, "chat-terminal: which local model? (none sent)"},
      {{{"provider", "local"}, {"localModel", " \t"}}, "chat-terminal: which local model? (none sent)"},
      {{{"provider", "local"}, {"localModel", "-v"}}, "chat-terminal: \"-v\" isn't a model name"},
      {{{"provider", "local"}, {"localModel", "a b"}}, "chat-terminal: \"a b\" isn't a model name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandError(*fakes_.tasks, "chat-terminal", c.opts.dump()), c.message) << c.opts.dump();
  }
  EXPECT_TRUE(base::HasPrefix(CommandError(*fakes_.tasks, "chat-terminal", R"({"resume":"yes"})"),
                              "chat-terminal: bad options: "));
}

TEST_F(ChatTasks, NoGuideOptionWithoutAGuidesFolder) {
  auto plan = fakes_.tasks->Build({"chat-terminal", R"({"sessionId":"s1"})", project_.path(), true});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Shell.find("--append-system-prompt-file"), std::string::npos) << plan->Shell;
}

TEST_F(ChatTasks, TheAgentGuideIsGivenOnlyToProjectsWithoutTheirOwn) {
  TempDir guides;
  const framework::Guides written({.Dir = guides.Join("guides dir")});
  Settings settings;
  settings.ChatGuide = [&] { return written.Write().first; };
  fakes_.tasks = std::make_shared<const Tasks>(std::move(settings));
  const std::string guide = guides.Join("guides dir/QUENLOR.md");
  const Args withGuide = {"--append-system-prompt-file", guide, "--session-id", "s1"};
  auto claudeArgs = [&] {
    auto calls = ChatCalls(RunChat("chat-terminal", {{"sessionId", "s1"}}));
    return calls.empty() ? Args{} : calls[0].args;
  };
  EXPECT_EQ(claudeArgs(), withGuide);
  EXPECT_TRUE(base::FileExists(guide));

  // The block without the project's own copy of the guide is not enough.
  project_.Write("CLAUDE.local.md", "<!-- quenlor-agents:begin -->\n@.quenlor/agents/QUENLOR.md\n"
                                    "<!-- quenlor-agents:end -->\n");
  EXPECT_EQ(claudeArgs(), withGuide);
  project_.Write(".quenlor/agents/QUENLOR.md", "# guide\n");
  EXPECT_EQ(claudeArgs(), (Args{"--session-id", "s1"}));
}

// A desk chat set-up that records the chat ids it was asked for.
class DeskChats : public ChatTasks {
 protected:
  void SetUp() override {
    ChatTasks::SetUp();
    // Folders whose names hold blanks, quotes and shell text.
    bridge_ = files_.Join("bridge 'dir' $(touch pwned)");
    ASSERT_TRUE(base::MkdirAll(bridge_, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(bridge_ + "/desk-pi.mjs", "//"));
    setup_.BridgeDir = bridge_;
    setup_.Env = {"QUENLOR_CHAT_ID=chat.1", "WITH_QUOTE=it's $(x)"};
    setup_.Settings = files_.Join("desk chats/it's \"x\" `id`.settings.json");
    setup_.MCPConfig = files_.Join("desk chats/chat.1.mcp.json");
    Install();
  }
  /// Gives the task scripts the recording set-up, with the guide function
  /// when given.
  void Install(ChatGuideFunc guide = nullptr) {
    Settings s;
    s.DeskChatSetup = [this](const std::string& chat) -> base::Result<DeskSetup> {
      asked_.push_back(chat);
      return setup_;
    };
    s.ChatGuide = std::move(guide);
    fakes_.tasks = std::make_shared<const Tasks>(std::move(s));
  }

  static Json Desk(Json extra) {
    Json o{{"chatId", "chat.1"}, {"sessionId", "sess-1"}};
    o.update(extra);
    return o;
  }

  void TearDown() override { EXPECT_FALSE(base::FileExists(project_.Join("pwned"))); }

  TempDir files_;
  std::string bridge_;
  DeskSetup setup_;
  std::vector<std::string> asked_;
};

TEST_F(DeskChats, TheCodeRuntimeRunsTheDeskScriptWithItsSettings) {
  {
    auto calls = ChatCalls(RunChat("chat-desk", Desk({{"runtime", "code"}, {"provider", "openai"}, {"model", "gpt-5"}})));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "node");
    EXPECT_EQ(calls[0].args, (Args{bridge_ + "/desk-pi.mjs", "--chat", "chat.1", "--session", "sess-1", "--provider",
                                   "openai", "--model", "gpt-5"}));
    EXPECT_EQ(calls[0].env["QUENLOR_DESK_ALLOWED"], "[]");
    EXPECT_EQ(calls[0].env["QUENLOR_CHAT_ID"], "chat.1");
    EXPECT_EQ(calls[0].env["WITH_QUOTE"], "it's $(x)");
    EXPECT_EQ(asked_, (Args{"chat.1"}));
  }
  const Json tools = Json::array({"Bash(git status:*)", "Read", "it's \"quoted\""});
  auto calls = ChatCalls(RunChat(
      "chat-desk", Desk({{"runtime", "code"}, {"provider", "ollama"}, {"context", 4194304}, {"allowedTools", tools}})));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{bridge_ + "/desk-pi.mjs", "--chat", "chat.1", "--session", "sess-1", "--provider",
                                 "ollama", "--context", "4194304"}));
  EXPECT_EQ(Json::parse(calls[0].env["QUENLOR_DESK_ALLOWED"]), tools);
}

TEST_F(DeskChats, TheClaudeRuntimeAlwaysResumesWithTheChatsFiles) {
  // The program's backslashes become forward slashes.
  const std::string claude = fakes_.AddAt(files_.Join("sdk bin/claude"), "exit 0");
  setup_.Claude = files_.Join("sdk bin\\claude");
  auto calls = ChatCalls(RunChat("chat-desk", Desk({{"runtime", "claude"},
                                                    {"provider", "not-a-provider"},
                                                    {"model", "not a model"},
                                                    {"allowedTools", {"Read"}},
                                                    {"context", 5}})));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "claude");
  EXPECT_EQ(calls[0].args, (Args{"--settings", setup_.Settings, "--mcp-config", setup_.MCPConfig, "--resume", "sess-1"}));
  ExpectCleared(calls[0]);
  EXPECT_EQ(calls[0].env["QUENLOR_CHAT_ID"], "chat.1");
  EXPECT_EQ(calls[0].env.count("QUENLOR_DESK_ALLOWED"), 0u);

  // Without a program, settings or MCP file: the PATH's claude, resumed.
  setup_ = DeskSetup{.BridgeDir = bridge_};
  fakes_.Add("claude", "[ \"$1\" = --resume ] && exit 1; exit 0");
  auto run = RunChat("chat-desk", Desk(Json::object()));
  ASSERT_EQ(run.Of("claude").size(), 1u) << run.out;  // no start under the id after a failed resume
  EXPECT_EQ(run.Of("claude")[0].args, (Args{"--resume", "sess-1"}));
  EXPECT_EQ(run.code, 1) << run.out;
}

TEST_F(DeskChats, TheClaudeRuntimeGetsTheAgentGuideToo) {
  TempDir guides;
  const framework::Guides written({.Dir = guides.path()});
  Install([&] { return written.Write().first; });
  auto calls = ChatCalls(RunChat("chat-desk", Desk(Json::object())));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"--append-system-prompt-file", guides.Join("QUENLOR.md"), "--settings",
                                 setup_.Settings, "--mcp-config", setup_.MCPConfig, "--resume", "sess-1"}));
}

TEST_F(DeskChats, Refusals) {
  const std::string tool1000(1000, 't');
  const Json tools500 = Json(std::vector<std::string>(500, "Read"));
  const Json tools501 = Json(std::vector<std::string>(501, "Read"));
  struct Case {
    Json opts;
    std::string message;  // empty: accepted
  } cases[] = {
      {Desk({{"context", 0}}), ""},
      {Desk({{"allowedTools", tools500}}), ""},
      {Desk({{"allowedTools", {tool1000}}}), ""},
      {Desk({{"sessionId", std::string(1, 'a').append(127, 'b')}}), ""},
      {Desk({{"chatId", std::string(128, '.')}}), ""},
      {Desk({{"runtime", "claude"}, {"provider", "anything"}}), ""},
      {Desk({{"runtime", "code"}, {"provider", "github-copilot"}, {"model", " m:1 "}}), ""},
      {Desk({{"context", 4194305}}), "chat-desk: bad chat settings"},
      {Desk({{"context", -1}}), "chat-desk: bad chat settings"},
      {Desk({{"allowedTools", tools501}}), "chat-desk: bad chat settings"},
      {Desk({{"allowedTools", {"Read", tool1000 + "t"}}}), "chat-desk: bad chat settings"},
      {Desk({{"sessionId", "-s"}, {"chatId", "bad/id"}}), "chat-desk: \"-s\" isn't a chat session id"},
      {Desk({{"sessionId", std::string(1, 'a').append(128, 'b')}}),
       "chat-desk: \"a" + std::string(128, 'b') + "\" isn't a chat session id"},
      {Desk({{"chatId", "bad/id"}, {"context", -1}}), "chat-desk: \"bad/id\" isn't a chat id"},
      {Desk({{"chatId", ""}}), "chat-desk: \"\" isn't a chat id"},
      {Desk({{"chatId", std::string(129, 'c')}}), "chat-desk: \"" + std::string(129, 'c') + "\" isn't a chat id"},
      {Desk({{"runtime", "pi"}, {"provider", "bad"}}), "chat-desk: \"pi\" chats can't continue on the computer"},
      {Desk({{"runtime", "Claude"}}), "chat-desk: \"Claude\" chats can't continue on the computer"},
      {Desk({{"runtime", "code"}, {"provider", "bad"}}), "chat-desk: \"bad\" chats can't continue on the computer"},
      {Desk({{"runtime", "code"}}), "chat-desk: \"\" chats can't continue on the computer"},
      {Desk({{"runtime", "code"}, {"provider", "xai"}, {"model", "-x"}}), "chat-desk: \"-x\" isn't a model name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandError(*fakes_.tasks, "chat-desk", c.opts.dump()), c.message) << c.opts.dump();
  }
  // Refusals come before the set-up is asked for.
  EXPECT_EQ(asked_.size(), 7u);
  for (const char* bad : {R"({"context":1.5})", R"({"context":"9"})", R"({"allowedTools":"Read"})",
                          R"({"allowedTools":[1]})"}) {
    EXPECT_TRUE(base::HasPrefix(CommandError(*fakes_.tasks, "chat-desk", bad), "chat-desk: bad options: "))
        << bad;
  }
}

TEST_F(DeskChats, TheSetUpIsNeededAndItsErrorsPassUnchanged) {
  EXPECT_EQ(CommandError(Tasks(), "chat-desk", Desk({{"runtime", "nope"}}).dump()),
            "chat-desk: this computer can't continue chats yet");
  Settings failing;
  failing.DeskChatSetup = [](const std::string&) -> base::Result<DeskSetup> {
    return base::Fail(base::Error("Quenlor's chat files aren't on this computer; update the Quenlor desktop app")
                          .WithKind("chat.files"));
  };
  auto cmd = Tasks(std::move(failing)).Command(TaskArgv("chat-desk", Desk(Json::object()).dump()), "", true);
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "Quenlor's chat files aren't on this computer; update the Quenlor desktop app");
  EXPECT_TRUE(cmd.error().Is("chat.files"));
}

}  // namespace
}  // namespace quenlor::tasks
