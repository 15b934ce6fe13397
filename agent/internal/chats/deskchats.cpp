#include "agent/internal/chats/deskchats.h"

#include <mutex>
#include <utility>
#include <vector>

#include "agent/internal/chats/projectagents.h"
#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/framework/framework.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::chats {

namespace {

constexpr const char* kNoBridge = "Quenlor's chat files aren't on this computer; update the Quenlor desktop app";
constexpr int kHookTimeoutSeconds = 30;

nlohmann::json hookList(const std::string& command) {
  nlohmann::json hook = {{"type", "command"}, {"command", command}, {"timeout", kHookTimeoutSeconds}};
  return nlohmann::json::array({{{"hooks", nlohmann::json::array({hook})}}});
}

nlohmann::json deskSettings(const std::string& hook, const std::string& chat_id) {
  const std::string node = "node " + base::ShellQuote(hook);
  nlohmann::json hooks = nlohmann::json::object();
  hooks["UserPromptSubmit"] = hookList(node + " prompt " + chat_id);
  hooks["Stop"] = hookList(node + " notify " + chat_id + " stop");
  hooks["Notification"] = hookList(node + " notify " + chat_id + " notification");
  return {{"hooks", std::move(hooks)}};
}

nlohmann::json deskMCP(const std::string& server) {
  nlohmann::json quenlor = {{"type", "stdio"}, {"command", "node"}, {"args", nlohmann::json::array({server})}};
  return {{"mcpServers", {{"quenlor", std::move(quenlor)}}}};
}

std::vector<std::string> deskEnv(const std::string& chat_id, const std::string& desk_dir,
                                 const std::string& notify_socket, const ChatEnvSources& sources,
                                 const base::Logger& log) {
  std::vector<std::string> env = ChatToolEnv(log, notify_socket, sources);
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) env.push_back(std::string(key) + "=" + value);
  };
  add("QUENLOR_CHAT_ID", chat_id);
  env.emplace_back("QUENLOR_IN_CHAT=1");
  add("QUENLOR_DESK_DIR", desk_dir);
  return env;
}

}  // namespace

base::Status writeJSON(const std::string& file, const nlohmann::json& value) {
  return base::WriteFileAtomic(file, base::EncodeJSON(value, {.escape_html = false, .indent = 2}), 0600);
}

bool IsDeskChatID(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string_view::npos;
}

base::Result<tasks::DeskSetup> SetUpDeskChat(const std::string& chat_id, const std::string& desk_dir,
                                             const std::string& notify_socket, const ChatEnvSources& env,
                                             const base::Logger& log) {
  if (!IsDeskChatID(chat_id)) return base::Fail("that isn't a chat id");
  const std::string bridge = ClaudeBridgePath(log);
  if (bridge.empty()) return base::Fail(kNoBridge);
  const std::string bridge_dir = base::DirName(bridge);
  if (auto st = base::MkdirAll(desk_dir, 0700); !st) return base::Fail(st.error());
  const std::string settings = base::JoinPath(desk_dir, chat_id + ".settings.json");
  if (auto st = writeJSON(settings, deskSettings(base::JoinPath(bridge_dir, "desk-hook.mjs"), chat_id)); !st)
    return base::Fail(st.error());
  const std::string mcp = base::JoinPath(desk_dir, chat_id + ".mcp.json");
  if (auto st = writeJSON(mcp, deskMCP(base::JoinPath(bridge_dir, "desk-mcp.mjs"))); !st)
    return base::Fail(st.error());
  tasks::DeskSetup s;
  s.BridgeDir = bridge_dir;
  s.Claude = projectagents::BundledClaude(bridge_dir);
  s.Env = deskEnv(chat_id, desk_dir, notify_socket, env, log);
  s.Settings = settings;
  s.MCPConfig = mcp;
  return s;
}

std::string DeskDir(const std::string& config_dir) { return base::JoinPath(config_dir, kDeskFolder); }

tasks::DeskChatSetupFunc SetupDeskChats(const std::string& desk_dir, const std::string& notify_socket,
                                        ChatEnvSources env, base::Logger log) {
  if (!log.handler()) log = base::DefaultLogger();
  return [dir = desk_dir, notify_socket, env = std::move(env), log](const std::string& chat_id) {
    return SetUpDeskChat(chat_id, dir, notify_socket, env, log);
  };
}

}  // namespace quenlor::chats
