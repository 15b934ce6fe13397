// The desktop's side of the agent's desktop IPC lines: a request is the
// prefix "quenlor-desktop-ipc " and one JSON object, on a pipe that the
// desktop hands the agent for requests alone (the agent's descriptor named by
// kIpcFdEnv, which the agent keeps from everything it starts); each answer is
// one JSON object and "\n" on its standard input, naming the kind of answer
// and the request's id first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::desktop::supervisor {

inline constexpr std::string_view kIpcPrefix = "quenlor-desktop-ipc ";
/// The agent's environment variable that names its request descriptor.
inline constexpr const char* kIpcFdEnv = "QUENLOR_DESKTOP_IPC_FD";

/// One request as the desktop reads it; absent members keep these values.
struct IpcRequest {
  std::string t;
  std::string id;
  std::string slug;
  std::string chat;
  bool auto_only = false;
  std::optional<std::string> minter;
  std::optional<bool> auto_approve;
  std::string action;
  bool force = false;
};

/// True when the line begins with the prefix.
bool IsIpcLine(std::string_view line);
/// The reasons of a busy report (a request line whose t is "busy"; it has
/// no id and gets no answer); nullopt for any other line.
std::optional<std::vector<std::string>> BusyReasons(std::string_view line);
/// The request of a request line; nullopt when the rest of the line is not
/// one JSON object (white space around it aside), lacks a string t or id,
/// gives a key twice, or holds slug, minter, chat, auto_only or auto_approve
/// with another type (auto_approve may be null, which reads as absent).
std::optional<IpcRequest> ParseIpcRequest(std::string_view line);
/// What is logged of a request line: the prefix, t, a blank and id (each
/// empty when missing; "?" and empty when the JSON does not parse), never
/// the body. nullopt for a line that is no request line.
std::optional<std::string> IpcLogText(std::string_view line);

/// The answer to hosting_approvals_get and _set.
struct Approvals {
  bool linked = false;
  bool auto_approve = false;
  std::string error;
};
/// The answer to hosting_ticket_request.
struct TicketResult {
  std::string ticket;
  std::string expires_at;
  std::string error;
  bool final = false;
};
/// The answer to desktop_update.
struct DesktopUpdate {
  std::string current;
  std::string ready;
  std::string notes;
  bool checking = false;
  int64_t checked_at = 0;
  std::string check_error;
  std::vector<std::string> busy;
  bool needs_password = false;
  bool restarting = false;
  int64_t last_at = 0;
  std::string last_from;
  std::string last_to;
  std::string last_outcome;
  std::string last_error;
  std::string error;
};

/// The answer lines, without their "\n".
std::string AnswerLine(std::string_view id, const Approvals& a);
std::string AnswerLine(std::string_view id, const TicketResult& r);
std::string AnswerLine(std::string_view id, const DesktopUpdate& u);

}  // namespace quenlor::desktop::supervisor
