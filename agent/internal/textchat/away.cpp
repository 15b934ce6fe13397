// Away mode ("texting only"): every running chat reports by text.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

bool isAwayCmd(const std::string&) { return false; }
void Service::autoAway(const std::shared_ptr<peerState>&) {}
void Service::awayOff() {}
bool Service::awayOn() { return false; }
std::string Service::awayInfo(const std::shared_ptr<peerState>&) { return ""; }
void Service::ChatStarted(const std::string&, const std::string&) {}
void Service::awayFollow(const std::string&, const std::string&) {}
bool Service::chatInDir(const std::string&, Chat*) { return false; }

}  // namespace quenlor::textchat
