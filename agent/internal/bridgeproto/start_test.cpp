#include "agent/internal/bridgeproto/start.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenlor::bridgeproto {
namespace {

using nlohmann::json;

json Obj(const std::string& line) {
  json j = json::parse(line);
  // Keys in byte order, on one line, without a line end.
  EXPECT_EQ(line, j.dump()) << line;
  return j;
}

// Every key a text turn's saved start object may hold, with keys only the
// scripts know among them.
const char* kRelaunch = R"({"t":"start","parts":[{"x":1}],"attachments":[],"images":["a.png"],"probe":true,
  "permissionMode":"acceptEdits","model":"opus","sessionId":"old-pi","directory":"/old","resume":"old",
  "cwd":"/old","memory":{"enabled":true},"phoneOnly":{"n":1.5,"list":[null,"x"]}})";

TEST(ContinuationStart, Claude) {
  ContinuationTurn base{"go on", "/p", "r1", "Chat", false, "", {}, false, ""};
  struct Case {
    const char* name;
    ContinuationTurn in;
    json want;
  };
  auto with = [&](auto f) {
    ContinuationTurn t = base;
    f(t);
    return t;
  };
  const json always = {{"t", "start"}, {"message", "go on"}, {"cwd", "/p"}, {"resume", "r1"}, {"chatTitle", "Chat"}};
  auto plus = [&](json extra) {
    json j = always;
    j.update(extra);
    return j;
  };
  const Case cases[] = {
      {"plain", base, always},
      {"empty resume and title are still written", with([](auto& t) { t.resume = t.chat_title = ""; }),
       {{"t", "start"}, {"message", "go on"}, {"cwd", "/p"}, {"resume", ""}, {"chatTitle", ""}}},
      {"the chat's mode and tools", with([](auto& t) {
         t.permission_mode = "acceptEdits";
         t.allowed_tools = {"Read", "Bash(git:*)"};
         t.hosting_auto_approve = true;
       }),
       plus({{"permissionMode", "acceptEdits"},
             {"allowedTools", {"Read", "Bash(git:*)"}},
             {"hostingAutoApprove", true}})},
      {"auto-approve overrides mode and tools", with([](auto& t) {
         t.auto_approve = true;
         t.permission_mode = "default";
         t.allowed_tools = {"Read"};
       }),
       plus({{"permissionMode", "bypassPermissions"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Obj(ClaudeContinuationStart(c.in)), c.want);
  }
}

TEST(ContinuationStart, Pi) {
  ContinuationTurn t{"go on", "/p", "s1", "Chat", false, "", {}, false,
                     R"({"t":"start","parts":["x"],"provider":{"id":"ollama"},"sessionId":"old","thinking":"high"})"};
  const json want = {{"message", "go on"},  {"sessionId", "s1"},  {"directory", "/p"},
                     {"chatTitle", "Chat"}, {"provider", {{"id", "ollama"}}}, {"thinking", "high"}};
  EXPECT_EQ(Obj(PiContinuationStart(t).value()), want);
  // The computer's auto-approve setting and Claude's keys do not reach Pi.
  t.auto_approve = true;
  t.permission_mode = "acceptEdits";
  t.allowed_tools = {"Read"};
  t.hosting_auto_approve = true;
  EXPECT_EQ(Obj(PiContinuationStart(t).value()), want);

  for (const char* none : {"", "null", "  null \n", " "}) {
    SCOPED_TRACE(none);
    ContinuationTurn empty{"go on", "", "", "", false, "", {}, false, none};
    EXPECT_EQ(Obj(PiContinuationStart(empty).value()), json({{"message", "go on"}, {"sessionId", ""}}));
  }
  for (const char* bad : {"{\"t\":", "[1,2]", "\"ctx\"", "nul"}) {
    SCOPED_TRACE(bad);
    ContinuationTurn broken{"go on", "/p", "s1", "", false, "", {}, false, bad};
    auto r = PiContinuationStart(broken);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid Pi chat context: ")) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string_view("invalid Pi chat context: ").size());
  }
}

TEST(TextStart, BothEnginesFromTheSavedObject) {
  TextTurn t{kRelaunch, "hi from the phone", "imessage", "Pemmy", "Sam", "Chat", "c1", "/work/p", "r9", true};
  const json kept = {{"permissionMode", "acceptEdits"},
                     {"model", "opus"},
                     {"phoneOnly", {{"n", 1.5}, {"list", {nullptr, "x"}}}},
                     {"message", "hi from the phone"},
                     {"textChannel", "imessage"},
                     {"textPersona", {{"name", "Pemmy"}, {"user", "Sam"}}},
                     {"chatTitle", "Chat"},
                     {"memory", {{"enabled", true}, {"chatId", "c1"}}},
                     {"worktree", true}};
  json claude = kept;
  claude.update({{"t", "start"}, {"cwd", "/work/p"}, {"resume", "r9"}});
  EXPECT_EQ(Obj(ClaudeTextStart(t)), claude);
  json pi = kept;
  pi.update({{"sessionId", "r9"}, {"directory", "/work/p"}});
  EXPECT_EQ(Obj(PiTextStart(t)), pi);

  // Without a conversation: Claude drops the saved resume, Pi still writes
  // its session id, empty.
  t.resume = "";
  json c = Obj(ClaudeTextStart(t));
  EXPECT_FALSE(c.contains("resume"));
  EXPECT_FALSE(c.contains("sessionId"));
  EXPECT_FALSE(c.contains("directory"));
  json p = Obj(PiTextStart(t));
  EXPECT_EQ(p["sessionId"], "");
  for (const char* key : {"t", "parts", "cwd", "resume"}) EXPECT_FALSE(p.contains(key)) << key;
}

TEST(TextStart, SavedObjectEdgeCases) {
  struct Case {
    const char* name;
    std::string relaunch;
    std::string assistant, user;
    bool worktree;
    json want_pi;  // the Pi form; Claude's adds t, cwd and drops nothing else here
  };
  const json base = {{"message", "m"}, {"textChannel", "sms"}, {"memory", {{"chatId", "c1"}}},
                     {"sessionId", "r"}, {"directory", "/d"}};
  auto plus = [&](json extra) {
    json j = base;
    j.update(extra);
    return j;
  };
  const Case cases[] = {
      {"nothing saved", "", "", "", false, base},
      {"null", "null", "", "", false, base},
      {"not JSON", "{\"model\":", "", "", false, base},
      {"not an object", "[{\"model\":\"x\"}]", "", "", false, base},
      {"a memory that is no object is replaced", R"({"memory":"on"})", "", "", false, base},
      {"a saved worktree flag stays", R"({"worktree":true})", "", "", false, plus({{"worktree", true}})},
      {"one persona name is enough", "", "", "Sam", false, plus({{"textPersona", {{"name", ""}, {"user", "Sam"}}}})},
      {"worktree", "", "", "", true, plus({{"worktree", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextTurn t{c.relaunch, "m", "sms", c.assistant, c.user, "", "c1", "/d", "r", c.worktree};
    EXPECT_EQ(Obj(PiTextStart(t)), c.want_pi);
    json claude = c.want_pi;
    claude.erase("sessionId");
    claude.erase("directory");
    claude.update({{"t", "start"}, {"cwd", "/d"}, {"resume", "r"}});
    EXPECT_EQ(Obj(ClaudeTextStart(t)), claude);
  }
}

TEST(AutomationStart, ClaudePermissionsAndDelegationTools) {
  const std::vector<std::string> helpers_prefixed = {
      "mcp__quenlor__quenlor_delegate", "mcp__quenlor__quenlor_delegate_status",
      "mcp__quenlor__quenlor_delegate_accept", "mcp__quenlor__quenlor_delegate_followup",
      "mcp__quenlor__quenlor_delegate_stop"};
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> tools;
    int helpers;
    std::string want_mode;
    std::optional<std::vector<std::string>> want_tools;  // nullopt: no allowedTools key
  };
  std::vector<std::string> read_then_all = {"Read"};
  read_then_all.insert(read_then_all.end(), helpers_prefixed.begin(), helpers_prefixed.end());
  const Case cases[] = {
      {"allow-list without tools still sends the list", "allow-list", {}, 0, "dontAsk", std::vector<std::string>{}},
      {"allow-list", "allow-list", {"Read", "Edit"}, 0, "dontAsk", std::vector<std::string>{"Read", "Edit"}},
      {"auto-approve never sends a list", "auto-approve", {"Read"}, 2, "bypassPermissions", std::nullopt},
      {"asking without tools sends none", "ask", {}, 0, "default", std::nullopt},
      {"anything else asks", "whatever", {"Read"}, 0, "default", std::vector<std::string>{"Read"}},
      {"helpers add each delegation tool once, after the own list", "", {"Read", "mcp__quenlor__quenlor_delegate"},
       2, "default",
       std::vector<std::string>{"Read", "mcp__quenlor__quenlor_delegate", "mcp__quenlor__quenlor_delegate_status",
                                "mcp__quenlor__quenlor_delegate_accept", "mcp__quenlor__quenlor_delegate_followup",
                                "mcp__quenlor__quenlor_delegate_stop"}},
      {"helpers with allow-list", "allow-list", {"Read"}, 1, "dontAsk", read_then_all},
      {"helpers alone make the list", "", {}, 3, "default", helpers_prefixed},
      {"the own list keeps its repeats", "", {"Read", "Read"}, 0, "default", std::vector<std::string>{"Read", "Read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutomationTurn t{"run it", "/w", "Nightly", "", "", "", c.mode, c.tools, false, false, c.helpers};
    json want = {{"t", "start"}, {"message", "run it"}, {"cwd", "/w"}, {"chatTitle", "Nightly"},
                 {"permissionMode", c.want_mode}};
    if (c.want_tools) want["allowedTools"] = *c.want_tools;
    if (c.helpers > 0) want["helpers"] = c.helpers;
    EXPECT_EQ(Obj(ClaudeAutomationStart(t)), want);
  }
}

TEST(AutomationStart, ClaudeOptionalKeys) {
  AutomationTurn t{"run it", "/w", "", "r1", "auto-a1", "sonnet", "auto-approve", {}, true, true, 0};
  EXPECT_EQ(Obj(ClaudeAutomationStart(t)), json({{"t", "start"},
                                                 {"message", "run it"},
                                                 {"cwd", "/w"},
                                                 {"chatTitle", ""},
                                                 {"resume", "r1"},
                                                 {"memory", {{"chatId", "auto-a1"}}},
                                                 {"model", "sonnet"},
                                                 {"hostingAutoApprove", true},
                                                 {"worktree", true},
                                                 {"permissionMode", "bypassPermissions"}}));
}

TEST(AutomationStart, Pi) {
  AutomationTurn t{"run it", "/w", "Nightly", "", "", "", "", {}, false, false, 0};
  EXPECT_EQ(Obj(PiAutomationStart(t)),
            json({{"message", "run it"},
                  {"directory", "/w"},
                  {"chatTitle", "Nightly"},
                  {"permissions", {{"mode", "ask"}, {"allowedTools", json::array()}}}}));

  t = {"run it", "/w", "", "s1", "auto-a1", "", "allow-list", {"read", "quenlor_delegate_stop"}, true, true, 2};
  EXPECT_EQ(Obj(PiAutomationStart(t)),
            json({{"message", "run it"},
                  {"directory", "/w"},
                  {"chatTitle", ""},
                  {"sessionId", "s1"},
                  {"memory", {{"enabled", true}, {"chatId", "auto-a1"}}},
                  {"worktree", true},
                  {"hostingAutoApprove", true},
                  {"helpers", 2},
                  {"permissions",
                   {{"mode", "allow-list"},
                    {"allowedTools",
                     {"read", "quenlor_delegate_stop", "quenlor_delegate", "quenlor_delegate_status",
                      "quenlor_delegate_accept", "quenlor_delegate_followup"}}}}}));

  struct ModelCase {
    const char* model;
    const char* provider;
    const char* id;
  };
  const ModelCase models[] = {
      {"openrouter/qwen/qwen3:8b", "openrouter", "qwen/qwen3:8b"},
      {"anthropic/claude", "anthropic", "claude"},
      {"llama3.2", "ollama", "llama3.2"},
      {"/qwen3", "ollama", "/qwen3"},
      {"local/", "local", ""},
  };
  for (const auto& m : models) {
    SCOPED_TRACE(m.model);
    AutomationTurn mt{"m", "/w", "", "", "", m.model, "", {}, false, false, 0};
    json j = Obj(PiAutomationStart(mt));
    EXPECT_EQ(j["model"], json({{"providerID", m.provider}, {"modelID", m.id}}));
    EXPECT_FALSE(j.contains("t"));
  }
}

}  // namespace
}  // namespace quenlor::bridgeproto
