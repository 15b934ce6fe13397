// Desk chats: phone chats continued on this computer in a task terminal
// that a herdr workspace, a herdr-core terminal or a terminal window shows. The workspaces call's "desk_chat_" ops
// start, inspect, answer and stop them (ctl_desk_chats.cpp); the registry
// of running desk chats is the agent's own and lives in memory only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::ctl {

/// The running desk chats, and one start lock per chat id being started or
/// stopped, so that two starts of one chat never leave two terminals.
/// Thread-safe. The daemon makes one for the agent's life and hands it to
/// the control channels (Deps::DeskChats) and to the terminal notices.
class DeskChatRegistry {
 public:
  DeskChatRegistry();
  ~DeskChatRegistry();
  DeskChatRegistry(const DeskChatRegistry&) = delete;
  DeskChatRegistry& operator=(const DeskChatRegistry&) = delete;

  /// Whether a registered desk chat runs in that terminal session, or one
  /// is being started in it. The daemon sends no terminal notification for
  /// such a terminal.
  bool IsDeskChatTerminal(const std::string& terminal_id) const;
  /// Whether a registered desk chat is shown by that herdr workspace (its
  /// socket and workspace id) or herdr-core terminal (its socket and agent
  /// id); false for an empty id.
  bool IsDeskWorkspace(const std::string& socket, const std::string& id) const;

  /// The registry's tables, which the desk chat operations reach
  /// (ctl_desk_chats.cpp).
  struct Tables;
  Tables& tables() const { return *tables_; }

 private:
  std::unique_ptr<Tables> tables_;
};

/// The largest answer a desk chat takes, in bytes of JSON.
inline constexpr size_t kMaxDeskAnswer = 262144;
/// How much of a chat's frames and answers files status reads, from the end.
inline constexpr size_t kDeskLinesWindow = 1048576;
/// The largest end record that status reads.
inline constexpr size_t kMaxDeskEnded = 8192;
/// A window title's limit in bytes.
inline constexpr size_t kMaxDeskTitle = 80;

/// The title of a chat's window: trimmed, "Quenlor chat" when empty, cut
/// to kMaxDeskTitle bytes without splitting a UTF-8 character.
std::string deskTitle(std::string_view title);

/// The line typed into a herdr pane that runs args (the attach command)
/// and closes the pane's shell after it: "clear; " and the arguments, each
/// quoted for the POSIX shell, separated by spaces, then "; exit".
std::string deskAttachLine(const std::vector<std::string>& args);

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
