// Files the user sends: fetched from the relay into the chat's folder.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

void Service::receiveFiles(const std::shared_ptr<peerState>&, const Inbound&) {}
base::Status relayChannel::FetchFile(const base::Stop&, const std::string&, const InFile&, const std::string&) {
  return base::Fail("not built yet");
}
base::Status writeFile(const std::string&, const std::function<bool(std::string_view)>&) {
  return base::Fail("not built yet");
}
std::string cleanFileName(const std::string& name, const std::string&) { return name; }

}  // namespace quenlor::textchat
