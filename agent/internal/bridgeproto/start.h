// The start lines of the turns the agent starts by itself: a continuation
// after a background job, a turn for a texted message and an automation's
// turn, each for the Claude bridge (a "start" line) and for the Pi adapter
// (an object without "t"). Each builder gives one encoded JSON object with
// its keys in byte order and without its line end.
//
// Keys that a saved object (a chat's relaunch object or Pi context) carries
// beyond those set here belong to the scripts and pass through untouched.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::bridgeproto {

/// The tools of delegated agents, unlocked by helpers above 0. Claude knows
/// them through the agent's MCP server (kClaudeToolPrefix in front), Pi under
/// these plain names.
inline constexpr std::array<std::string_view, 5> kDelegationTools = {
    "quenlor_delegate", "quenlor_delegate_status", "quenlor_delegate_accept", "quenlor_delegate_followup",
    "quenlor_delegate_stop"};
inline constexpr std::string_view kClaudeToolPrefix = "mcp__quenlor__";

/// A continuation of a chat after a background job ended.
struct ContinuationTurn {
  std::string message;     ///< the continuation message, complete
  std::string cwd;         ///< the chat's folder; Pi writes it only when set
  std::string resume;      ///< the session to continue (may be empty)
  std::string chat_title;
  /// Claude only: the computer's auto-approve setting; on, the turn bypasses
  /// permissions and carries no tool list.
  bool auto_approve = false;
  std::string permission_mode;             ///< Claude: the chat's mode; written when set
  std::vector<std::string> allowed_tools;  ///< Claude: written when not empty
  bool hosting_auto_approve = false;       ///< Claude only
  /// Pi only: the chat's saved context, a JSON object; empty or null for none.
  std::string pi_context;
};

std::string ClaudeContinuationStart(const ContinuationTurn& t);
/// Fails with "invalid Pi chat context: " + the decoder's error when
/// pi_context is neither empty, null nor a JSON object.
base::Result<std::string> PiContinuationStart(const ContinuationTurn& t);

/// A turn for a message the user texted to a chat.
struct TextTurn {
  /// The chat's saved start object; anything but a JSON object counts as empty.
  std::string relaunch;
  std::string message;
  std::string channel;         ///< the messaging channel the turn answers on
  std::string assistant_name;  ///< with user_name: the persona, sent when either is set
  std::string user_name;
  std::string chat_title;      ///< written when set
  std::string chat_id;         ///< added to the memory object
  std::string cwd;             ///< the absolute working folder
  std::string resume;          ///< the session to continue (may be empty)
  bool worktree = false;       ///< the turn runs in the chat's own worktree
};

std::string ClaudeTextStart(const TextTurn& t);
std::string PiTextStart(const TextTurn& t);

/// A turn that an automation starts in its own chat.
struct AutomationTurn {
  std::string message;
  std::string cwd;          ///< the absolute working folder
  std::string chat_title;
  std::string resume;       ///< empty starts a fresh conversation
  std::string chat_id;      ///< empty: no memory object
  std::string model;        ///< Pi: optionally "provider/model"
  /// The automation's setting: for Claude "allow-list", "auto-approve" or
  /// anything else (asks); Pi gets it unchanged ("ask" when empty).
  std::string permission_mode;
  std::vector<std::string> allowed_tools;
  bool hosting_auto_approve = false;
  bool worktree = false;
  int helpers = 0;          ///< delegated agents allowed; above 0 adds the delegation tools
};

std::string ClaudeAutomationStart(const AutomationTurn& t);
std::string PiAutomationStart(const AutomationTurn& t);

}  // namespace quenlor::bridgeproto
