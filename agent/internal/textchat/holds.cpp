// Held chats: handing a chat between texting and the app.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

void Service::hold(const std::shared_ptr<peerState>&, const Chat&) {}
std::map<std::string, Chat> Service::heldChats(const std::string&, const std::string&) { return {}; }
void Service::AutonomousStarted(const std::string&, const std::string&, const std::string&) {}
void Service::AppChatStarted(const std::string&) {}

}  // namespace quenlor::textchat
