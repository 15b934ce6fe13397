// The turn follower: one followed assistant session, texted to one peer.
#include "agent/internal/textchat/internal.h"

namespace quenlor::textchat {

void turn::onOut(std::string_view) {}
void turn::onExit() {}
void turn::run() {}
void turn::keepAlive() {}
void turn::ack() {}
void turn::say(const std::string&) {}
void turn::endReplay() {}
void turn::setPrompt(std::optional<prompt>) {}
void turn::handle(std::string_view) {}
void turn::frame(std::string_view) {}
std::string turn::promptText() { return ""; }
bool turn::answerPrompt(const std::string&) { return false; }
void turn::write(const std::string&) {}
std::string turn::finalText(bool) { return ""; }
void turn::finish(const std::string&) {}
void turn::drop() {}
std::shared_ptr<turn> newTurn(Service& s, std::shared_ptr<peerState> p, const std::string& sid, const Chat& c) {
  auto t = std::make_shared<turn>();
  t->s = &s;
  t->p = std::move(p);
  t->sid = sid;
  t->chat = c;
  return t;
}
std::string questionText(const question& q) { return q.text; }
std::string pickAnswer(const question&, const std::string& text) { return text; }
std::string describeTool(std::string_view name, std::string_view, std::string_view, std::string_view) {
  return std::string(name);
}
std::string lowerFirst(std::string_view text) { return std::string(text); }
void Service::follow(const std::shared_ptr<peerState>&, const std::string&, bool, bool, bool, bool, const Chat&) {}
std::shared_ptr<turn> Service::promptTurn(const std::shared_ptr<peerState>&) { return nullptr; }

}  // namespace quenlor::textchat
