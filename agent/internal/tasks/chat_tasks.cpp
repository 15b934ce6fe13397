// Chat terminals and desk chats: a coding assistant's chat in a terminal.
// "chat-terminal" runs the Claude program on a chat session (or a local
// model through ollama); "chat-desk" continues one of the user's chats with
// the chat's own runtime. Both only check their options and give a script
// for the user's login shell.
#include "agent/internal/tasks/chat_tasks.h"

#include <algorithm>
#include <cstdint>

#include "agent/internal/framework/framework.h"
#include "agent/internal/tasks/helper_tasks.h"
#include "pkg/base/format.h"

namespace quenlor::tasks {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxTools = 500;
constexpr size_t kMaxToolName = 1000;
constexpr int64_t kMaxContext = 4194304;

std::string forwardSlashes(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// "unset" of every variable of the clear-list.
std::string clearList() {
  std::string s = "unset";
  for (auto v : kClaudeClearList) {
    s += ' ';
    s += v;
  }
  return s + "; ";
}

// The Claude program word, followed by the system's agent guide when there
// is one and the project does not carry its own.
std::string claudeCommand(const Request& req, const std::string& program, const std::string& dir) {
  std::string s = program;
  const ChatGuideFunc& guideOf = req.settings().ChatGuide;
  const std::string guide = guideOf ? guideOf() : std::string();
  if (!guide.empty() && !framework::ProjectHasAgentGuide(dir)) s += " --append-system-prompt-file " + ShQuote(guide);
  return s;
}

base::Error sessionError(const Request& req, const std::string& id) {
  return base::Error(base::Format("%s: %q isn't a chat session id", req.Name, id));
}

}  // namespace

const RE2& chatSessionRE() {
  static const RE2* re = new RE2("^[A-Za-z0-9][A-Za-z0-9-]{0,127}$");
  return *re;
}

const RE2& deskChatIDRE() {
  static const RE2* re = new RE2("^[A-Za-z0-9._-]{1,128}$");
  return *re;
}

const std::vector<std::string_view>& deskProviders() {
  static const auto* p =
      new std::vector<std::string_view>{"openai", "github-copilot", "anthropic", "xai", "google", "ollama"};
  return *p;
}

base::Result<Plan> chatTerminalTask(const Request& req) {
  std::string provider, localModel, sessionId;
  bool resume = false;
  if (auto st = Decode(req, {{"provider", &provider},
                             {"localModel", &localModel},
                             {"sessionId", &sessionId},
                             {"resume", &resume}});
      !st) {
    return base::Fail(st.error());
  }
  std::string chat;
  if (provider == "local") {
    auto m = modelName(req.Name, localModel);
    if (!m) return base::Fail(m.error());
    if (m->empty()) return base::Fail(base::Format("%s: which local model? (none sent)", req.Name));
    chat = "ollama run " + ShQuote(*m);
  } else {
    if (!RE2::FullMatch(sessionId, chatSessionRE())) return base::Fail(sessionError(req, sessionId));
    const std::string claude = claudeCommand(req, "claude", req.Dir);
    const std::string id = ShQuote(sessionId);
    chat = clearList() + claude;
    if (resume) {
      // A session that can no longer be resumed is started under its id.
      chat += " --resume " + id + " || " + claude;
    }
    chat += " --session-id " + id;
  }
  // When the chat program ends, the user's own shell takes the terminal over.
  chat += "; if " + std::string(kWindowsShellTest) + "; then exec sh -l; else exec \"${SHELL:-/bin/bash}\" -l; fi";
  Plan p;
  p.Shell = LoginShellCommand(chat);
  return p;
}

base::Result<Plan> chatDeskTask(const Request& req) {
  std::string chatId, sessionId, runtime, provider, model;
  std::vector<std::string> allowedTools;
  int64_t context = 0;
  if (auto st = Decode(req, {{"chatId", &chatId},
                             {"sessionId", &sessionId},
                             {"runtime", &runtime},
                             {"provider", &provider},
                             {"model", &model},
                             {"allowedTools", &allowedTools},
                             {"context", &context}});
      !st) {
    return base::Fail(st.error());
  }
  if (!RE2::FullMatch(sessionId, chatSessionRE())) return base::Fail(sessionError(req, sessionId));
  if (!RE2::FullMatch(chatId, deskChatIDRE())) {
    return base::Fail(base::Format("%s: %q isn't a chat id", req.Name, chatId));
  }
  const bool longTool = std::any_of(allowedTools.begin(), allowedTools.end(),
                                    [](const std::string& t) { return t.size() > kMaxToolName; });
  if (allowedTools.size() > kMaxTools || context < 0 || context > kMaxContext || longTool) {
    return base::Fail(base::Format("%s: bad chat settings", req.Name));
  }
  const DeskChatSetupFunc& setup = req.settings().DeskChatSetup;
  if (!setup) return base::Fail(base::Format("%s: this computer can't continue chats yet", req.Name));
  auto unsupported = [&](const std::string& what) {
    return base::Fail(base::Format("%s: %q chats can't continue on the computer", req.Name, what));
  };
  if (!runtime.empty() && runtime != "claude" && runtime != "code") return unsupported(runtime);
  const bool code = runtime == "code";
  std::string modelArg;
  if (code) {
    const auto& providers = deskProviders();
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) return unsupported(provider);
    auto m = modelName(req.Name, model);
    if (!m) return base::Fail(m.error());
    modelArg = *m;
  }
  auto s = setup(chatId);
  if (!s) return base::Fail(s.error());

  Plan p;
  p.Env = s->Env;
  if (code) {
    std::string cmd = "node " + ShQuote(forwardSlashes(s->BridgeDir + "/desk-pi.mjs"));
    cmd += " --chat " + ShQuote(chatId) + " --session " + ShQuote(sessionId) + " --provider " + ShQuote(provider);
    if (!modelArg.empty()) cmd += " --model " + ShQuote(modelArg);
    if (context > 0) cmd += " --context " + std::to_string(context);
    p.Shell = LoginShellCommand(cmd);
    p.Env.push_back("QUENLOR_DESK_ALLOWED=" +
                    Json(allowedTools).dump(-1, ' ', false, Json::error_handler_t::replace));
    return p;
  }
  const std::string program = s->Claude.empty() ? "claude" : ShQuote(forwardSlashes(s->Claude));
  std::string cmd = clearList() + claudeCommand(req, program, req.Dir);
  if (!s->Settings.empty()) cmd += " --settings " + ShQuote(s->Settings);
  if (!s->MCPConfig.empty()) cmd += " --mcp-config " + ShQuote(s->MCPConfig);
  cmd += " --resume " + ShQuote(sessionId);
  p.Shell = LoginShellCommand(cmd);
  return p;
}

}  // namespace quenlor::tasks
