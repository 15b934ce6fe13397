// Telegram topics: one per chat, bound in the state file.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

base::Result<std::string> relayChannel::CreateTopic(const base::Stop&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
std::string topicName(const Chat& c) { return c.Title; }
std::string baseTo(std::string_view to) { return std::string(to.substr(0, to.find('#'))); }
bool Service::openTopic(const std::shared_ptr<peerState>&, const Chat&, std::shared_ptr<peerState>*, bool*) {
  return false;
}
bool Service::topicUnbound(const std::shared_ptr<peerState>&) { return false; }

}  // namespace quenlor::textchat
