// Texts to the assistant: the current chat's turn, the queue of a busy chat.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

void Service::send(const std::shared_ptr<peerState>&, const std::string&) {}
void Service::enqueue(const std::shared_ptr<peerState>&, const std::string&, const Chat&) {}
void Service::waitAndSend(const std::shared_ptr<peerState>&) {}
void Service::start(const std::shared_ptr<peerState>&, const std::string&, const Chat&) {}
void Service::turnEnded(const std::shared_ptr<peerState>&, const std::shared_ptr<turn>&) {}

}  // namespace quenlor::textchat
