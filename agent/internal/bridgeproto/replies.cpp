#include "agent/internal/bridgeproto/replies.h"

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"

namespace quenlor::bridgeproto {

std::string AnswerLine(std::string_view id, const std::map<std::string, std::string>& answers) {
  nlohmann::json j = {{"t", "answer"}, {"id", id}, {"answers", nlohmann::json::object()}};
  for (const auto& [question, answer] : answers) j["answers"][question] = answer;
  return base::EncodeJSON(j);
}

std::string PermissionLine(const PermissionReply& r) {
  nlohmann::json j = {{"t", "permission"}, {"id", r.id}, {"allow", r.allow}};
  if (r.allow && r.always) j["always"] = true;
  if (!r.allow && !r.user_text.empty()) j["message"] = std::string(kRefusedByText) + r.user_text;
  return base::EncodeJSON(j);
}

}  // namespace quenlor::bridgeproto
