// The set-up of desk chats: a phone chat continued on this computer, in a
// terminal the user sees. Before the "chat-desk" task builds a chat's
// command it asks this set-up for the chat's Claude settings (with the desk
// hooks), its MCP configuration, the bridge folder, the Claude program and
// the environment. The files live in the desk folder, "desk-chats" in the
// agent's configuration folder; they are written anew at every start of
// the chat and never removed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/tasks/chat_tasks.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::chats {

/// The desk folder's name in the agent's configuration folder.
inline constexpr std::string_view kDeskFolder = "desk-chats";

/// The desk folder: "desk-chats" in the agent's configuration folder.
std::string DeskDir(const std::string& config_dir);

/// The set-up function that the daemon puts into the task settings as their
/// desk chat set-up, over the desk folder desk_dir (DeskDir). notify_socket
/// is the local control pipe (empty when unknown); env is what the chats'
/// environment takes from the agent's services; log defaults to the
/// process's logger.
tasks::DeskChatSetupFunc SetupDeskChats(const std::string& desk_dir, const std::string& notify_socket,
                                        ChatEnvSources env, base::Logger log = {});

/// Whether the id can name a desk chat: 1 to 128 letters, digits, ".", "_"
/// and "-" (it names files in the desk folder and is written unquoted into
/// the hook commands).
bool IsDeskChatID(std::string_view id);

/// Sets one chat up: writes its settings and MCP files into desk_dir and
/// assembles its environment (ChatToolEnv with env). Fails, writing
/// nothing, when the Claude bridge is not found or the folder cannot be made.
base::Result<tasks::DeskSetup> SetUpDeskChat(const std::string& chat_id, const std::string& desk_dir,
                                             const std::string& notify_socket, const ChatEnvSources& env,
                                             const base::Logger& log);

/// Writes value with two-space indentation and sorted keys, without a
/// final line feed, over file, mode 0600.
base::Status writeJSON(const std::string& file, const nlohmann::json& value);

}  // namespace quenlor::chats
