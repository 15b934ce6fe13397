#include "agent/internal/bridgeproto/start.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::bridgeproto {
namespace {

using nlohmann::json;

// The automation's own tools, then each delegation tool not yet among them.
json ToolList(const AutomationTurn& t, std::string_view prefix) {
  std::vector<std::string> tools = t.allowed_tools;
  if (t.helpers > 0) {
    for (std::string_view name : kDelegationTools) {
      std::string tool = std::string(prefix) + std::string(name);
      if (std::find(tools.begin(), tools.end(), tool) == tools.end()) tools.push_back(std::move(tool));
    }
  }
  return json(tools);
}

// A saved start object as the base of a text turn: anything but an object
// counts as empty, and the keys of the earlier turn's own content go.
json TextBase(const TextTurn& t) {
  json o = json::object();
  if (auto parsed = base::ParseJSON(t.relaunch); parsed && parsed->is_object()) o = std::move(*parsed);
  for (const char* key : {"t", "parts", "attachments", "images", "probe"}) o.erase(key);

  o["message"] = t.message;
  o["textChannel"] = t.channel;
  if (!t.assistant_name.empty() || !t.user_name.empty())
    o["textPersona"] = {{"name", t.assistant_name}, {"user", t.user_name}};
  if (!t.chat_title.empty()) o["chatTitle"] = t.chat_title;
  json memory = json::object();
  if (auto it = o.find("memory"); it != o.end() && it->is_object()) memory = std::move(*it);
  memory["chatId"] = t.chat_id;
  o["memory"] = std::move(memory);
  if (t.worktree) o["worktree"] = true;
  return o;
}

std::string Encode(const json& o) { return base::EncodeJSON(o); }

}  // namespace

std::string ClaudeContinuationStart(const ContinuationTurn& t) {
  json o = {{"t", "start"}, {"message", t.message}, {"cwd", t.cwd}, {"resume", t.resume}, {"chatTitle", t.chat_title}};
  if (t.hosting_auto_approve) o["hostingAutoApprove"] = true;
  if (t.auto_approve) {
    o["permissionMode"] = "bypassPermissions";
  } else {
    if (!t.permission_mode.empty()) o["permissionMode"] = t.permission_mode;
    if (!t.allowed_tools.empty()) o["allowedTools"] = t.allowed_tools;
  }
  return Encode(o);
}

base::Result<std::string> PiContinuationStart(const ContinuationTurn& t) {
  json o = json::object();
  if (std::string_view ctx = base::TrimSpace(t.pi_context); !ctx.empty() && ctx != "null") {
    auto parsed = base::ParseJSON(ctx);
    if (!parsed) return base::Fail(parsed.error().Wrap("invalid Pi chat context"));
    if (!parsed->is_object())
      return base::Fail(base::Error("invalid Pi chat context: expected a JSON object, got " +
                                    std::string(parsed->type_name())));
    o = std::move(*parsed);
  }
  o.erase("parts");
  o.erase("t");
  o["message"] = t.message;
  o["sessionId"] = t.resume;
  if (!t.cwd.empty()) o["directory"] = t.cwd;
  if (!t.chat_title.empty()) o["chatTitle"] = t.chat_title;
  return Encode(o);
}

std::string ClaudeTextStart(const TextTurn& t) {
  json o = TextBase(t);
  o["t"] = "start";
  o["cwd"] = t.cwd;
  o.erase("sessionId");
  o.erase("directory");
  if (t.resume.empty()) {
    o.erase("resume");
  } else {
    o["resume"] = t.resume;
  }
  return Encode(o);
}

std::string PiTextStart(const TextTurn& t) {
  json o = TextBase(t);
  o.erase("cwd");
  o.erase("resume");
  o["sessionId"] = t.resume;
  o["directory"] = t.cwd;
  return Encode(o);
}

std::string ClaudeAutomationStart(const AutomationTurn& t) {
  json o = {{"t", "start"}, {"message", t.message}, {"cwd", t.cwd}, {"chatTitle", t.chat_title}};
  if (t.worktree) o["worktree"] = true;
  if (!t.resume.empty()) o["resume"] = t.resume;
  if (!t.chat_id.empty()) o["memory"] = {{"chatId", t.chat_id}};
  if (!t.model.empty()) o["model"] = t.model;
  if (t.hosting_auto_approve) o["hostingAutoApprove"] = true;
  if (t.helpers > 0) o["helpers"] = t.helpers;
  if (t.permission_mode == "allow-list") {
    o["permissionMode"] = "dontAsk";
    o["allowedTools"] = ToolList(t, kClaudeToolPrefix);
  } else if (t.permission_mode == "auto-approve") {
    o["permissionMode"] = "bypassPermissions";
  } else {
    o["permissionMode"] = "default";
    if (json tools = ToolList(t, kClaudeToolPrefix); !tools.empty()) o["allowedTools"] = std::move(tools);
  }
  return Encode(o);
}

std::string PiAutomationStart(const AutomationTurn& t) {
  json o = {{"message", t.message}, {"directory", t.cwd}, {"chatTitle", t.chat_title}};
  if (t.worktree) o["worktree"] = true;
  if (t.hosting_auto_approve) o["hostingAutoApprove"] = true;
  if (t.helpers > 0) o["helpers"] = t.helpers;
  o["permissions"] = {{"mode", t.permission_mode.empty() ? "ask" : t.permission_mode},
                      {"allowedTools", ToolList(t, "")}};
  if (!t.resume.empty()) o["sessionId"] = t.resume;
  if (!t.chat_id.empty()) o["memory"] = {{"enabled", true}, {"chatId", t.chat_id}};
  if (!t.model.empty()) {
    const size_t slash = t.model.find('/');
    if (slash != std::string::npos && slash > 0) {
      o["model"] = {{"providerID", t.model.substr(0, slash)}, {"modelID", t.model.substr(slash + 1)}};
    } else {
      o["model"] = {{"providerID", "ollama"}, {"modelID", t.model}};
    }
  }
  return Encode(o);
}

}  // namespace quenlor::bridgeproto
