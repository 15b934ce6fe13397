// The chat catalogue over the projects' histories, and new chats.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

std::vector<Chat> listChats(const std::vector<std::string>&) { return {}; }
std::vector<std::string> Service::projects(const std::vector<Chat>&) { return {}; }
bool findProject(const std::vector<std::string>&, const std::string&, std::string*) { return false; }
std::string projectNames(const std::vector<std::string>&) { return ""; }
bool newChatArg(const std::string&, std::string*, std::string*) { return false; }
std::string newChatID() { return "chat-0-0000000000000000"; }
std::string titleFrom(const std::string&) { return "New chat"; }
std::string freshRelaunch(const std::string&) { return ""; }
std::string exampleProject(const std::vector<std::string>&) { return "MyApp"; }
std::string folderName(const std::string& project) {
  const size_t slash = project.find_last_of('/');
  return slash == std::string::npos ? project : project.substr(slash + 1);
}
void Service::newChat(const std::shared_ptr<peerState>&, const std::string&, const std::string&) {}

}  // namespace quenlor::textchat
