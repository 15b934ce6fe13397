// Desk chats: phone chats continued on this computer in a task terminal
// that a terminal window shows. The workspaces call's "desk_chat_" ops
// start, inspect, answer and stop them (ctl_desk_chats.cpp); the registry
// of running desk chats is the process's own and lives in memory only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlor::ctl {

/// The largest answer a desk chat takes, in bytes of JSON.
inline constexpr size_t kMaxDeskAnswer = 262144;
/// How much of a chat's frames and answers files status reads, from the end.
inline constexpr size_t kDeskLinesWindow = 1048576;
/// The largest end record that status reads.
inline constexpr size_t kMaxDeskEnded = 8192;
/// A window title's limit in bytes.
inline constexpr size_t kMaxDeskTitle = 80;

/// Whether a registered desk chat runs in that terminal session. The
/// daemon sends no terminal notification for such a terminal.
bool IsDeskChatTerminal(const std::string& terminal_id);

/// The title of a chat's window: trimmed, "Quenlor chat" when empty, cut
/// to kMaxDeskTitle bytes without splitting a UTF-8 character.
std::string deskTitle(std::string_view title);

/// The recent lines of a file: its last kDeskLinesWindow bytes split at
/// line feeds, trimmed, without empty lines, and without the first line
/// unless it begins with "{" (it may be the cut-off end of a longer one).
/// A file that cannot be opened has none.
std::vector<std::string> deskLines(const std::string& file);

/// The frames lines of the chat (in file order, as they stand) that are
/// requests — objects with a non-empty "t" and "id" — whose id no line of
/// the answers file carries.
std::vector<std::string> deskRequests(const std::string& frames_file, const std::string& answers_file);

}  // namespace quenlor::ctl
