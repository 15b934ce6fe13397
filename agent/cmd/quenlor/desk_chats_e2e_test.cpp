// Desk chats through the running agent: a local client starts a chat over
// client.sock, the agent runs the "chat-desk" task in a task terminal whose
// assistant program (a recording fake first on the agent's PATH) resumes the
// session with the chat's own settings, MCP file and environment, and opens
// a window (a recording $TERMINAL) attached to the terminal; the chat's
// requests show in its status until answered, and a stop ends the terminal.
// When herdr runs (a stand-in server in the agent's herdr folder, with real
// tmux panes), the chat opens in a workspace of its own instead, whose pane
// runs the agent's attach, hidden from the terminal list and closed with the
// chat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/herdr/herdr.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/herdr_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using nlohmann::json;

struct Outcome {
  std::string json, error;
};

bool WaitUntil(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> Lines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto lines = base::Split(*text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

class DeskChatsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("root");
    std::filesystem::create_directories(root_ + "/my app");
    cfgDir_ = tmp_.Join("cfg");
    std::filesystem::create_directories(cfgDir_);
    cfg_ = cfgDir_ + "/config.toml";
    ASSERT_TRUE(base::WriteFileAtomic(cfg_, "device_id = \"dev-desk\"\ndevice_token = \"tok\"\napi_url = \"" +
                                                api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n"));
    rec_ = tmp_.Join("rec");
    std::filesystem::create_directories(rec_);
    bridge_ = tmp_.Write("bridge/bridge.mjs", "");
    // The assistant programs ring the terminal's bell, write their
    // arguments (one a line) and their environment, then wait on the
    // terminal for input that never comes.
    const std::string record = "#!/bin/sh\nprintf '\\007'\nn=\"${0##*/}\"; d='" + rec_ +
                               "'\nenv > \"$d/$n.env\"\n"
                               ": > \"$d/$n.tmp\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/$n.tmp\"; done\n"
                               "mv \"$d/$n.tmp\" \"$d/$n.args\"\nread -r line\n";
    fake("claude", record);
    fake("node", record);
    const std::string shell = fake("loginsh", "#!/bin/sh\ncase $1 in -lic) exec /bin/sh -c \"$2\" ;; esac\nexit 0\n");
    // The window program: one line per window, its arguments in brackets.
    const std::string window = fake("window",
                                    "#!/bin/sh\nl=window; for a in \"$@\"; do l=\"$l [$a]\"; done\n"
                                    "printf '%s\\n' \"$l\" >> '" +
                                        rec_ + "/windows.log'\n");
    std::vector<std::string> env{"PATH=" + tmp_.Join("bin") + ":/usr/bin:/bin", "SHELL=" + shell, "TERMINAL=" + window,
                                 "QUENLOR_CLAUDE_BRIDGE=" + bridge_,
                                 // No toolchain of this user's puts a real node first.
                                 "XDG_CONFIG_HOME=" + tmp_.Join("xdg"),
                                 // herdr's folder: empty unless a test serves a session there.
                                 "HERDR_CONFIG_DIR=" + herdrDir()};
    BeforeAgent();
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg_, "run"}, env);
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    client_ = std::make_unique<FrameClient>(cfgDir_, "desk chats test", true);
    ASSERT_TRUE(client_->ready()) << agent_->err();
  }

  /// Runs before the agent starts, once the test's folders exist.
  virtual void BeforeAgent() {}
  std::string herdrDir() const { return tmp_.Join("herdr"); }

  std::string fake(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Write("bin/" + name, text);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  static Outcome Call(FrameClient& client, const std::string& op, const json& body) {
    v1::CtlRequest r;
    r.mutable_workspaces_call()->set_op(op);
    r.mutable_workspaces_call()->set_json(body.dump());
    auto a = client.Call(r);
    EXPECT_TRUE(a && a->has_workspaces_result()) << (a ? a->ShortDebugString() : "no answer");
    if (!a) return {};
    return {a->workspaces_result().json(), a->workspaces_result().error()};
  }
  Outcome Call(const std::string& op, const json& body) { return Call(*client_, op, body); }

  json Answer(const std::string& op, const json& body) {
    Outcome o = Call(op, body);
    EXPECT_EQ(o.error, "") << op;
    return json::parse(o.json.empty() ? "{}" : o.json);
  }

  std::string TerminalStatus(const std::string& id) {
    v1::CtlRequest r;
    r.mutable_terminal_list();
    auto a = client_->Call(r);
    if (a)
      for (const auto& s : a->terminal_list_result().sessions())
        if (s.session_id() == id) return s.status();
    return "";
  }

  /// The ids of the terminal list with the terminal-workspace tool's panes.
  std::vector<std::string> ListedWithHerdr() {
    v1::CtlRequest r;
    r.mutable_terminal_list()->set_include_herdr(true);
    auto a = client_->Call(r);
    std::vector<std::string> ids;
    if (a)
      for (const auto& s : a->terminal_list_result().sessions()) ids.push_back(s.session_id());
    return ids;
  }

  std::vector<std::string> Terminals() {
    v1::CtlRequest r;
    r.mutable_terminal_list();
    auto a = client_->Call(r);
    EXPECT_TRUE(a && a->has_terminal_list_result()) << agent_->err();
    std::vector<std::string> ids;
    if (a)
      for (const auto& s : a->terminal_list_result().sessions()) ids.push_back(s.session_id());
    return ids;
  }
  bool HasTerminal(const std::string& id) {
    auto ids = Terminals();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  std::string Desk(const std::string& name) const { return cfgDir_ + "/desk-chats/" + name; }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::string root_, cfgDir_, cfg_, rec_, bridge_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(DeskChatsE2E, AChatRunsInATaskTerminalTakesAnswersAndStops) {
  // 78 bytes, then "é" across the 80-byte cut: the title stops before it.
  const std::string title = std::string(78, 't') + "x\xc3\xa9" + "rest";
  const std::string cut = std::string(78, 't') + "x";
  json start = {{"chatId", "chat.1"}, {"sessionId", "sess-1"}, {"cwd", "/my app"}, {"title", "  " + title}};
  json started = Answer("desk_chat_start", start);
  ASSERT_EQ(started.value("running", false), true) << started.dump() << agent_->err();
  EXPECT_EQ(started.value("where", ""), "window");
  const std::string terminal = started.value("terminal", "");
  ASSERT_FALSE(terminal.empty());
  EXPECT_TRUE(HasTerminal(terminal));

  // The assistant resumes the session with the chat's own files.
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(rec_ + "/claude.args"); })) << agent_->err();
  const std::vector<std::string> args = Lines(rec_ + "/claude.args");
  const std::string settings = Desk("chat.1.settings.json"), mcp = Desk("chat.1.mcp.json");
  auto after = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : std::string("<none>");
  };
  EXPECT_EQ(after("--settings"), settings) << base::ListText(args);
  EXPECT_EQ(after("--mcp-config"), mcp);
  EXPECT_EQ(after("--resume"), "sess-1");
  const std::vector<std::string> env = Lines(rec_ + "/claude.env");
  for (const std::string& want : std::vector<std::string>{
           "QUENLOR_IN_CHAT=1", "QUENLOR_CHAT_ID=chat.1", "QUENLOR_DESK_DIR=" + cfgDir_ + "/desk-chats",
           "QUENLOR_NOTIFY_SOCKET=" + cfgDir_ + "/agent.sock", "QUENLOR_USER_STORE=" + cfgDir_ + "/user-store",
           "QUENLOR_GUIDE=" + cfgDir_ + "/guides/QUENLOR.md",
           "QUENLOR_MCP_MANIFEST_PATH=" + cfgDir_ + "/mcp-public-manifest.json",
           "QUENLOR_MCP_TRUST_PATH=" + cfgDir_ + "/mcp-trusted.json",
           "QUENLOR_GLOBAL_MCP_PATH=" + cfgDir_ + "/mcp.json"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  // The MCP proxy of the agent, with the secret its requests must carry.
  auto entry = [&](std::string_view name) {
    for (const auto& kv : env)
      if (kv.starts_with(std::string(name) + "=")) return kv.substr(name.size() + 1);
    return std::string();
  };
  EXPECT_TRUE(entry("QUENLOR_MCP_PROXY_URL").starts_with("http://127.0.0.1:")) << base::ListText(env);
  EXPECT_EQ(entry("QUENLOR_MCP_PROXY_TOKEN").size(), 64u);
  EXPECT_TRUE(base::FileExists(cfgDir_ + "/mcp-public-manifest.json"));

  // The chat's files: private, hooks naming the desk hook beside the bridge.
  EXPECT_EQ(Mode(cfgDir_ + "/desk-chats"), 0700u);
  EXPECT_EQ(Mode(settings), 0600u);
  EXPECT_EQ(Mode(mcp), 0600u);
  const std::string hook = base::ShellQuote(tmp_.Join("bridge/desk-hook.mjs"));
  auto s = base::ReadFile(settings);
  ASSERT_TRUE(s.has_value());
  json hooks = json::parse(*s)["hooks"];
  EXPECT_EQ(hooks["UserPromptSubmit"][0]["hooks"][0]["command"], "node " + hook + " prompt chat.1");
  EXPECT_EQ(hooks["Stop"][0]["hooks"][0]["command"], "node " + hook + " notify chat.1 stop");
  EXPECT_EQ(hooks["Notification"][0]["hooks"][0]["command"], "node " + hook + " notify chat.1 notification");
  EXPECT_EQ(hooks["Stop"][0]["hooks"][0]["timeout"], 30);
  auto m = base::ReadFile(mcp);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(json::parse(*m)["mcpServers"]["quenlor"]["args"], json::array({tmp_.Join("bridge/desk-mcp.mjs")}));
  auto t = base::ReadFile(Desk("chat.1.json"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(json::parse(*t)["title"], cut);

  // The window runs the agent's own attach for the terminal.
  ASSERT_TRUE(WaitUntil([&] { return !Lines(rec_ + "/windows.log").empty(); }));
  const std::string window = Lines(rec_ + "/windows.log")[0];
  EXPECT_TRUE(base::HasPrefix(window, "window [-T] [" + cut + "] [-e] [")) << window;
  EXPECT_TRUE(base::HasSuffix(window, "] [--config] [" + cfg_ + "] [attach] [" + terminal + "]")) << window;

  // Requests are pending until an answer with their id is appended.
  ASSERT_TRUE(base::WriteFileAtomic(Desk("chat.1.frames.jsonl"),
                                    "{\"t\":\"ask\",\"id\":\"q1\",\"extra\":{\"k\":[1,2]}}\n"
                                    "{\"t\":\"note\"}\n{\"t\":\"tool\",\"id\":\"q2\"}\n"));
  json status = Answer("desk_chat_status", {{"chatId", "chat.1"}});
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["terminal"], terminal);
  EXPECT_EQ(status["requests"], json::parse(R"([{"t":"ask","id":"q1","extra":{"k":[1,2]}},{"t":"tool","id":"q2"}])"));

  struct Refused {
    json answer;
  } refused[] = {
      {json{{"t", "ask"}}},
      {json{{"t", "ask"}, {"id", ""}}},
      {json::array({1})},
      // Exactly one byte over the limit once encoded.
      {json{{"id", "q1"}, {"t", "ask"}, {"pad", std::string(262145 - 30, 'p')}}},
  };
  ASSERT_EQ(refused[3].answer.dump().size(), 262145u);
  for (const auto& r : refused) {
    EXPECT_EQ(Call("desk_chat_answer", {{"chatId", "chat.1"}, {"answer", r.answer}}).error, "that isn't an answer");
  }
  EXPECT_FALSE(base::FileExists(Desk("chat.1.answers.jsonl")));
  json limit = {{"id", "q1"}, {"t", "ask"}, {"pad", std::string(262144 - 30, 'p')}};
  ASSERT_EQ(limit.dump().size(), 262144u);
  EXPECT_EQ(Answer("desk_chat_answer", {{"chatId", "chat.1"}, {"answer", limit}}), json({{"ok", true}}));
  EXPECT_EQ(Mode(Desk("chat.1.answers.jsonl")), 0600u);
  status = Answer("desk_chat_status", {{"chatId", "chat.1"}});
  EXPECT_EQ(status["requests"], json::parse(R"([{"t":"tool","id":"q2"}])"));

  // A terminal that ends takes the chat with it; its end record shows, and
  // a new start removes it and runs a new terminal.
  ASSERT_TRUE(base::WriteFileAtomic(Desk("chat.1.ended.json"), R"({"code":2,"message":"the session ended"})"));
  v1::CtlRequest kill;
  kill.mutable_terminal_kill()->set_session_id(terminal);
  ASSERT_TRUE(client_->Call(kill).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !HasTerminal(terminal); }));
  EXPECT_EQ(Answer("desk_chat_status", {{"chatId", "chat.1"}}),
            json::parse(R"({"running":false,"ended":{"code":2,"message":"the session ended"}})"));
  EXPECT_EQ(Call("desk_chat_answer", {{"chatId", "chat.1"}, {"answer", {{"t", "a"}, {"id", "q2"}}}}).error,
            "the chat isn't on the computer any more");
  json again = Answer("desk_chat_start", start);
  ASSERT_EQ(again.value("running", false), true) << again.dump();
  const std::string second = again.value("terminal", "");
  EXPECT_NE(second, terminal);
  EXPECT_FALSE(base::FileExists(Desk("chat.1.ended.json")));

  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "chat.1"}}), json({{"running", false}}));
  EXPECT_TRUE(WaitUntil([&] { return !HasTerminal(second); }));
  EXPECT_EQ(Answer("desk_chat_status", {{"chatId", "chat.1"}}), json({{"running", false}}));
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "chat.1"}}), json({{"running", false}}));
}

TEST_F(DeskChatsE2E, ACodeChatRunsTheDeskAdapterWithItsAllowedTools) {
  json started = Answer("desk_chat_start", {{"chatId", "pi_2"},
                                            {"sessionId", "s-2"},
                                            {"cwd", "/my app"},
                                            {"runtime", "code"},
                                            {"provider", "anthropic"},
                                            {"allowedTools", {"Read", "Bash(ls)"}},
                                            {"context", 4096}});
  ASSERT_EQ(started.value("running", false), true) << started.dump() << agent_->err();
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(rec_ + "/node.args"); })) << agent_->err();
  EXPECT_EQ(Lines(rec_ + "/node.args"),
            (std::vector<std::string>{tmp_.Join("bridge/desk-pi.mjs"), "--chat", "pi_2", "--session", "s-2",
                                      "--provider", "anthropic", "--context", "4096"}));
  const std::vector<std::string> env = Lines(rec_ + "/node.env");
  for (const std::string& want : {std::string(R"x(QUENLOR_DESK_ALLOWED=["Read","Bash(ls)"])x"),
                                  std::string("QUENLOR_CHAT_ID=pi_2"), std::string("QUENLOR_IN_CHAT=1")}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "pi_2"}}), json({{"running", false}}));
}

TEST_F(DeskChatsE2E, RefusedStartsStartNoTerminal) {
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"chatId", std::string(129, 'c')}, {"sessionId", "s"}, {"cwd", "/my app"}}, "that isn't a chat id"},
      {{{"chatId", ""}, {"sessionId", "s"}, {"cwd", "/my app"}}, "that isn't a chat id"},
      {{{"chatId", "a/b"}, {"sessionId", "s"}, {"cwd", "/my app"}}, "that isn't a chat id"},
      {{{"chatId", "c"}, {"sessionId", "s"}, {"cwd", "/gone"}}, "the chat's folder /gone isn't on this computer"},
      {{{"chatId", "c"}, {"sessionId", "-s"}, {"cwd", "/my app"}}, "chat-desk: \"-s\" isn't a chat session id"},
      {{{"chatId", "c"}, {"sessionId", "s"}, {"cwd", "/my app"}, {"runtime", "gpt"}},
       "chat-desk: \"gpt\" chats can't continue on the computer"},
      {{{"chatId", 7}}, "invalid JSON: \"chatId\" must be text, not number"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("desk_chat_start", c.body).error, c.error) << c.body.dump();
  EXPECT_TRUE(Terminals().empty());
  EXPECT_FALSE(std::filesystem::exists(cfgDir_ + "/desk-chats/c.json"));
}

TEST_F(DeskChatsE2E, AnEndRecordShowsOnlyWhenItTellsOfAFailure) {
  struct Case {
    std::string record;
    json want;
  } cases[] = {
      {"", json{{"running", false}}},
      {R"({"code":0,"message":"fine"})", json{{"running", false}}},
      {R"({"code":3,"message":"no such session"})",
       json::parse(R"({"running":false,"ended":{"code":3,"message":"no such session"}})")},
      {R"({"code":3,"message":")" + std::string(8192, 'm') + "\"}", json{{"running", false}}},
      {"{broken", json{{"running", false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string chat = "ended-" + std::to_string(++n);
    if (!c.record.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(Desk(chat + ".ended.json"), c.record));
    }
    EXPECT_EQ(Answer("desk_chat_status", {{"chatId", chat}}), c.want) << c.record.substr(0, 60);
  }
  EXPECT_EQ(Call("desk_chat_answer", {{"chatId", "ended-3"}, {"answer", {{"t", "a"}, {"id", "1"}}}}).error,
            "the chat isn't on the computer any more");
}

TEST_F(DeskChatsE2E, TwoStartsOfOneChatAtOnceLeaveOneTerminal) {
  FrameClient other(cfgDir_, "desk chats test 2", true);
  ASSERT_TRUE(other.ready());
  const json start = {{"chatId", "twice"}, {"sessionId", "s-3"}, {"cwd", "/my app"}};
  Outcome a, b;
  std::thread t([&] { b = Call(other, "desk_chat_start", start); });
  a = Call("desk_chat_start", start);
  t.join();
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  const std::string ta = json::parse(a.json).value("terminal", "");
  EXPECT_EQ(json::parse(b.json).value("terminal", "-"), ta);
  EXPECT_EQ(Terminals(), std::vector<std::string>{ta});
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "twice"}}), json({{"running", false}}));
  EXPECT_TRUE(WaitUntil([&] { return Terminals().empty(); }));
}

TEST_F(DeskChatsE2E, ADeskChatsBellNotifiesNobody) {
  auto events_client = localclient::Dial(cfgDir_, "desk chats events");
  ASSERT_TRUE(events_client) << events_client.error().message();
  auto events = (*events_client)->Open("events");
  ASSERT_TRUE(events) << events.error().message();
  json started = Answer("desk_chat_start", {{"chatId", "bell"}, {"sessionId", "s-4"}, {"cwd", "/my app"}});
  const std::string desk = started.value("terminal", "");
  ASSERT_FALSE(desk.empty()) << started.dump();
  // The terminal's status tells that its bell has been taken in.
  ASSERT_TRUE(WaitUntil([&] { return TerminalStatus(desk) == "needs_you"; })) << TerminalStatus(desk);

  // A plain terminal's bell, with nobody watching it, is notified; the desk
  // chat's, rung before it, never is.
  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->add_args("-c");
  create.mutable_terminal_create()->add_args("printf '\\007'; read -r line");
  auto created = client_->Call(create);
  ASSERT_TRUE(created && created->has_terminal_created()) << (created ? created->ShortDebugString() : "");
  const std::string plain = created->terminal_created().session_id();
  bool seen = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen && std::chrono::steady_clock::now() < until) {
    auto m = (*events)->Msgs.RecvFor(std::chrono::seconds(1));
    if (!m) continue;
    json e = json::parse(*m, nullptr, false);
    if (!e.is_object() || e.value("kind", "") != "notify") continue;
    const std::string from = e["data"].value("terminalSessionId", "");
    EXPECT_NE(from, desk) << e.dump();
    seen = from == plain;
  }
  EXPECT_TRUE(seen) << agent_->err();
  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "bell"}}), json({{"running", false}}));
  (*events_client)->Close();
}

/// A stand-in herdr session runs in the agent's herdr folder from the start.
class DeskChatsHerdrE2E : public DeskChatsE2E {
 protected:
  void SetUp() override {
    tmux_ = std::shared_ptr<testsupport::Tmux>(testsupport::Tmux::Start());
    if (!tmux_) GTEST_SKIP() << "tmux is missing";
    DeskChatsE2E::SetUp();
  }
  void BeforeAgent() override {
    std::filesystem::create_directories(herdrDir());
    herdr_ = testsupport::HerdrStandin::Start({.socket = herdrDir() + "/herdr.sock", .tmux = tmux_});
    ASSERT_TRUE(herdr_);
    // The user's own workspace, which the terminal list shows.
    own_ = herdr_->AddPane(herdr_->AddTab(herdr_->AddWorkspace("mine", root_), "t"), root_, "sleep 600");
  }
  void TearDown() override {
    agent_.reset();
    herdr_.reset();
  }
  bool Lists(const std::string& pane) {
    auto ids = ListedWithHerdr();
    return std::find(ids.begin(), ids.end(), herdr::PaneSessionID("", pane)) != ids.end();
  }

  std::shared_ptr<testsupport::Tmux> tmux_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::string own_;
};

TEST_F(DeskChatsHerdrE2E, AChatOpensInAHerdrWorkspaceThatClosesWithIt) {
  ASSERT_TRUE(WaitUntil([&] { return Lists(own_); })) << base::ListText(ListedWithHerdr()) << agent_->err();

  json started = Answer("desk_chat_start",
                        {{"chatId", "h.1"}, {"sessionId", "sess-h"}, {"cwd", "/my app"}, {"title", "The desk's chat"}});
  ASSERT_EQ(started.value("running", false), true) << started.dump() << agent_->err();
  EXPECT_EQ(started.value("where", ""), "herdr");
  const std::string terminal = started.value("terminal", "");
  auto create = herdr_->WaitRequest("workspace.create");
  ASSERT_TRUE(create);
  EXPECT_EQ(*create, json({{"label", "The desk's chat"}, {"cwd", root_ + "/my app"}, {"focus", true}}));
  // The workspace's pane is told to run the agent's own attach, quoted for its shell.
  auto typed = herdr_->WaitRequest("pane.send_text");
  ASSERT_TRUE(typed);
  const std::string agent = std::filesystem::canonical(QUENLOR_AGENT_BIN).string();
  EXPECT_EQ((*typed)["text"], "clear; " + base::ShellQuote(agent) + " '--config' " + base::ShellQuote(cfg_) +
                                  " 'attach' " + base::ShellQuote(terminal) + "; exit\r");
  EXPECT_FALSE(base::FileExists(rec_ + "/windows.log")) << "no window besides the workspace";

  // The chat's workspace is not among the tool's panes in the list; the user's are.
  // A pane made after the workspace shows once the list is read afresh.
  const std::string later = herdr_->AddPane(herdr_->AddTab("w1", "later"), root_, "sleep 600");
  ASSERT_TRUE(WaitUntil([&] { return Lists(later); }));
  const std::string deskPane = herdr::PaneSessionID("", (*typed)["pane_id"].get<std::string>());
  for (const std::string& id : ListedWithHerdr()) EXPECT_NE(id, deskPane);

  // Shown again: the workspace is focused, not made anew.
  EXPECT_EQ(Answer("desk_chat_start", {{"chatId", "h.1"}, {"sessionId", "sess-h"}, {"cwd", "/my app"}})["where"],
            "herdr");
  auto focus = herdr_->WaitRequest("workspace.focus");
  ASSERT_TRUE(focus);
  EXPECT_EQ(herdr_->Requests("workspace.create").size(), 1u);

  EXPECT_EQ(Answer("desk_chat_stop", {{"chatId", "h.1"}}), json({{"running", false}}));
  auto closed = herdr_->WaitRequest("workspace.close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["workspace_id"], (*focus)["workspace_id"]);
  EXPECT_TRUE(WaitUntil([&] { return !HasTerminal(terminal); }));
}

}  // namespace
}  // namespace quenlor::cmd
