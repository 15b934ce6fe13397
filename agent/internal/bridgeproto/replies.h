// The reply lines the agent writes to a running turn. Each function gives
// one encoded JSON object without its line end (WriteInput adds it).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quenlor::bridgeproto {

/// The prefix of the message sent when the user refuses a permission by
/// replying with text instead.
inline constexpr std::string_view kRefusedByText = "The user didn't allow this and replied by text: ";

/// Answers every question of one question line: answers maps each
/// question's text to the chosen answer's text.
std::string AnswerLine(std::string_view id, const std::map<std::string, std::string>& answers);

/// The decision on one permission request.
struct PermissionReply {
  std::string id;         ///< the permission line's id
  bool allow = false;
  bool always = false;    ///< allowed for good; written only with allow
  std::string user_text;  ///< the user's text when refusing by replying; sent only with a refusal
};
std::string PermissionLine(const PermissionReply& r);

}  // namespace quenlor::bridgeproto
