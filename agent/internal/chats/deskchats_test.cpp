#include "agent/internal/chats/deskchats.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/framework/framework.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::chats {
namespace {

using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class DeskSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = tmp_.Write("res/claude-bridge/bridge.mjs", "");
    env_.Guides = std::make_shared<const framework::Guides>(framework::Guides::Options{.Dir = tmp_.Join("guides")});
  }

  static size_t At(const std::vector<std::string>& env, const std::string& prefix) {
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return base::HasPrefix(e, prefix); });
    return it == env.end() ? std::string::npos : static_cast<size_t>(it - env.begin());
  }

  TempDir tmp_;
  std::string bridge_;
  ChatEnvSources env_;  ///< the guides the daemon would hand over; no MCP entries
};

TEST_F(DeskSetUp, WritesTheChatsPrivateFilesAndGivesItsEnvironment) {
  ScopedEnv b("QUENLOR_CLAUDE_BRIDGE", bridge_);
  const std::string desk = tmp_.Join("cfg/desk-chats");
  const std::string sock = tmp_.Join("cfg/agent.sock");
  auto s = SetUpDeskChat("c-1.x_y", desk, sock, env_, base::Logger());
  ASSERT_TRUE(s) << s.error().message();
  const std::string dir = tmp_.Join("res/claude-bridge");
  EXPECT_EQ(s->BridgeDir, dir);
  EXPECT_EQ(s->Claude, "");
  EXPECT_EQ(s->Settings, desk + "/c-1.x_y.settings.json");
  EXPECT_EQ(s->MCPConfig, desk + "/c-1.x_y.mcp.json");
  EXPECT_EQ(Mode(desk), 0700u);
  EXPECT_EQ(Mode(s->Settings), 0600u);
  EXPECT_EQ(Mode(s->MCPConfig), 0600u);

  const std::string hook = "node " + base::ShellQuote(dir + "/desk-hook.mjs");
  auto entry = [](const std::string& cmd) {
    return json::array({{{"hooks", json::array({{{"type", "command"}, {"command", cmd}, {"timeout", 30}}})}}});
  };
  json settings = {{"hooks",
                    {{"UserPromptSubmit", entry(hook + " prompt c-1.x_y")},
                     {"Stop", entry(hook + " notify c-1.x_y stop")},
                     {"Notification", entry(hook + " notify c-1.x_y notification")}}}};
  // Two-space indentation, sorted keys, no final line feed.
  EXPECT_EQ(base::ReadFile(s->Settings).value_or(""), settings.dump(2));
  json server = {{"type", "stdio"}, {"command", "node"}, {"args", json::array({dir + "/desk-mcp.mjs"})}};
  json mcp = {{"mcpServers", {{"quenlor", server}}}};
  EXPECT_EQ(base::ReadFile(s->MCPConfig).value_or(""), mcp.dump(2));

  const auto& env = s->Env;
  const size_t guide = At(env, "QUENLOR_GUIDE="), sockAt = At(env, "QUENLOR_NOTIFY_SOCKET="),
               store = At(env, "QUENLOR_USER_STORE="), chat = At(env, "QUENLOR_CHAT_ID="),
               in = At(env, "QUENLOR_IN_CHAT="), deskAt = At(env, "QUENLOR_DESK_DIR=");
  ASSERT_NE(deskAt, std::string::npos);
  EXPECT_LT(At(env, "QUENLOR_ALERT="), guide);
  EXPECT_LT(guide, sockAt);
  EXPECT_EQ(env[sockAt], "QUENLOR_NOTIFY_SOCKET=" + sock);
  EXPECT_EQ(env[store], "QUENLOR_USER_STORE=" + tmp_.Join("cfg/user-store"));
  EXPECT_EQ(env[chat], "QUENLOR_CHAT_ID=c-1.x_y");
  EXPECT_EQ(env[in], "QUENLOR_IN_CHAT=1");
  EXPECT_EQ(env[deskAt], "QUENLOR_DESK_DIR=" + desk);
  EXPECT_TRUE(sockAt < store && store < chat && chat < in && in < deskAt);
}

TEST_F(DeskSetUp, ALaterSetUpOfTheChatReplacesItsFiles) {
  ScopedEnv b("QUENLOR_CLAUDE_BRIDGE", bridge_);
  const std::string desk = tmp_.Join("desk");
  ASSERT_TRUE(base::WriteFileAtomic(desk + "/c.settings.json", std::string(5000, 'x'), 0644));
  ASSERT_TRUE(SetUpDeskChat("c", desk, "", env_, base::Logger()));
  auto s = SetUpDeskChat("c", desk, "", env_, base::Logger());
  ASSERT_TRUE(s);
  EXPECT_EQ(Mode(s->Settings), 0600u);
  EXPECT_TRUE(json::parse(base::ReadFile(s->Settings).value_or("")).contains("hooks"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(desk)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c.mcp.json", "c.settings.json"}));
  // Without a notify socket neither of its variables is set.
  EXPECT_EQ(At(s->Env, "QUENLOR_NOTIFY_SOCKET="), std::string::npos);
  EXPECT_EQ(At(s->Env, "QUENLOR_USER_STORE="), std::string::npos);
  EXPECT_NE(std::find(s->Env.begin(), s->Env.end(), "QUENLOR_IN_CHAT=1"), s->Env.end());
}

TEST_F(DeskSetUp, FailuresWriteNothing) {
  const std::string desk = tmp_.Join("desk");
  {
    // No bridge: the override names a missing file and nothing lies beside this program.
    ScopedEnv b("QUENLOR_CLAUDE_BRIDGE", tmp_.Join("missing/bridge.mjs"));
    ScopedEnv r("QUENLOR_RESOURCES", tmp_.Join("none"));
    auto s = SetUpDeskChat("c", desk, "", env_, base::Logger());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Quenlor's chat files aren't on this computer; update the Quenlor desktop app");
    EXPECT_FALSE(std::filesystem::exists(desk));
  }
  ScopedEnv b("QUENLOR_CLAUDE_BRIDGE", bridge_);
  // The desk folder cannot be made under a file.
  const std::string blocked = tmp_.Write("file", "") + "/desk";
  EXPECT_FALSE(SetUpDeskChat("c", blocked, "", env_, base::Logger()));
  // A chat id that would name a file elsewhere.
  auto bad = SetUpDeskChat("../c", desk, "", env_, base::Logger());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "that isn't a chat id");
  EXPECT_FALSE(std::filesystem::exists(desk));
}

TEST_F(DeskSetUp, TheDaemonsSetUpIsTheTaskScriptsHook) {
  ScopedEnv b("QUENLOR_CLAUDE_BRIDGE", bridge_);
  EXPECT_EQ(DeskDir(tmp_.Join("cfg")), tmp_.Join("cfg/desk-chats"));
  auto setup = SetupDeskChats(DeskDir(tmp_.Join("cfg")), tmp_.Join("cfg/agent.sock"), env_);
  ASSERT_TRUE(setup);
  auto s = setup("chat");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Settings, tmp_.Join("cfg/desk-chats/chat.settings.json"));
  EXPECT_NE(std::find(s->Env.begin(), s->Env.end(), "QUENLOR_DESK_DIR=" + tmp_.Join("cfg/desk-chats")), s->Env.end());
}

}  // namespace
}  // namespace quenlor::chats
