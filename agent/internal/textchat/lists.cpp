// Chat lists, switching and status.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

std::vector<Chat> Service::chats() { return {}; }
bool Service::currentChat(const std::shared_ptr<peerState>&, Chat*) { return false; }
std::string Service::chatListIn(const std::shared_ptr<peerState>&, bool, const std::string&) { return ""; }
bool chatsInArg(const std::string&, std::string*, bool*, bool*) { return false; }
bool Service::chatsIn(const std::shared_ptr<peerState>&, const std::string&, std::string*) { return false; }
bool switchArg(const std::string&, int*) { return false; }
std::string Service::switchTo(const std::shared_ptr<peerState>&, int) { return ""; }
std::string Service::status(const std::shared_ptr<peerState>&) { return ""; }

}  // namespace quenlor::textchat
