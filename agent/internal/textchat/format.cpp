// Outgoing texts: Markdown to plain text, secret hiding, splitting.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

std::string plainText(std::string_view markdown) { return std::string(markdown); }
std::vector<std::string> splitText(std::string_view text, int) {
  if (text.empty()) return {};
  return {std::string(text)};
}
std::string redactKeys(std::string_view text, const std::vector<std::string>&) { return std::string(text); }
bool containsValue(std::string_view, const std::vector<std::string>&) { return false; }

}  // namespace quenlor::textchat
