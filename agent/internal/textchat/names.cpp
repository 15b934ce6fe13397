// Names by text, and the texting settings operations of the app.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

bool Service::nameCommand(const std::string&, std::string*) { return false; }
bool validName(const std::string&, std::string*) { return false; }
std::string cleanName(std::string_view text) { return std::string(text); }
base::Result<std::string> Service::Op(std::string_view, std::string_view) { return base::Fail("not built yet"); }
std::string Service::view() { return "{}"; }

}  // namespace quenlor::textchat
