// What a desk chat needs from the chat subsystem to continue one of the
// user's chats in a terminal on this computer. The daemon's start-up puts
// the chat subsystem's set-up function into the task settings (settings.h);
// the "chat-desk" task calls it per chat. With it comes the agent guide that
// both chat tasks give the Claude program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::tasks {

/// One desk chat's files and environment.
struct DeskSetup {
  std::string BridgeDir;         ///< folder of the assistant bridge scripts; desk-pi.mjs lies in it
  std::string Claude;            ///< a Claude program to use instead of the PATH's "claude"; empty for none
  std::vector<std::string> Env;  ///< "NAME=value" entries for the chat's process
  std::string Settings;          ///< the chat's Claude settings file; empty for none
  std::string MCPConfig;         ///< the chat's MCP configuration file; empty for none
};

/// Given a chat id, prepares that chat's files and gives its set-up, or the
/// error to show (passed on unchanged by the task).
using DeskChatSetupFunc = std::function<base::Result<DeskSetup>(const std::string& chatId)>;

/// Gives the path of the agent guide that the chat tasks hand the Claude
/// program (written afresh when its text changed); "" when there is none.
using ChatGuideFunc = std::function<std::string()>;

}  // namespace quenlor::tasks
