// Files the assistant's reply names: found, judged and uploaded.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

std::string Service::outFiles(const std::string& text, const Chat&, std::vector<OutFile>*) { return text; }
bool Service::localFile(const std::string&, const Chat&, std::string*) { return false; }
bool secretFile(const std::string&) { return true; }
bool Service::holdsSecret(const std::string&, int64_t) { return true; }
std::string fileKind(const std::string&) { return "document"; }
void Service::sendFiles(const std::shared_ptr<peerState>&, const std::vector<OutFile>&) {}
base::Status relayChannel::SendFile(const base::Stop&, const std::string&, const OutFile&) {
  return base::Fail("not built yet");
}

}  // namespace quenlor::textchat
