#include "agent/cmd/quenlor/hooks.h"

#include <utility>

#include "agent/internal/ctl/ctl_desk_chats.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/term/manager.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::cmd {

nlohmann::ordered_json localNotify(const notify::Notification& n) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("title", n.Title);
  text("body", n.Body);
  text("terminalSessionId", n.TerminalSessionID);
  text("chatSession", n.ChatSession);
  text("status", n.Status);
  if (n.Seq != 0) j["seq"] = n.Seq;
  if (n.Autonomous) j["autonomous"] = true;
  text("chatResume", n.ChatResume);
  text("kind", n.Kind);
  text("level", n.Level);
  text("link", n.Link);
  text("source", n.Source);
  text("automationId", n.AutomationID);
  text("eventId", n.EventID);
  return j;
}

PushSender::PushSender(std::shared_ptr<peer::Events> events, std::shared_ptr<peer::Sender> signal)
    : events_(std::move(events)), signal_(std::move(signal)) {}

base::Status PushSender::operator()(const notify::Notification& n) const {
  if (events_) {
    events_->PublishLocal("notify", localNotify(n));
    if (events_->LocalClientFocused() && n.Kind.empty() && !n.ChatSession.empty()) return base::Ok();
  }
  if (!signal_) return base::Ok();
  v1::Envelope env;
  v1::NotifyRequest* r = env.mutable_notify();
  r->set_title(n.Title);
  r->set_body(n.Body);
  r->set_terminal_session_id(n.TerminalSessionID);
  r->set_dedupe_key(n.DedupeKey);
  r->set_chat_session(n.ChatSession);
  r->set_status(n.Status);
  r->set_seq(n.Seq);
  r->set_autonomous(n.Autonomous);
  r->set_chat_resume(n.ChatResume);
  r->set_kind(n.Kind);
  r->set_level(n.Level);
  r->set_link(n.Link);
  r->set_source(n.Source);
  r->set_automation_id(n.AutomationID);
  r->set_event_id(n.EventID);
  return signal_->Send(env);
}

std::function<void(const std::string&, const std::string&, const std::string&)> terminalNotifier(
    PushSender push, std::shared_ptr<const ctl::DeskChatRegistry> deskChats, base::Logger log) {
  return [push = std::move(push), deskChats = std::move(deskChats), log = std::move(log)](
             const std::string& title, const std::string& body, const std::string& id) {
    // A desk chat's terminal is on the computer's screen already.
    if (deskChats && deskChats->IsDeskChatTerminal(id)) return;
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    n.TerminalSessionID = id;
    n.DedupeKey = "term:" + id;
    if (auto st = push(n); !st) log.Warn("terminal notification dropped", {{"err", st.error()}});
  };
}

void installTerminalHooks(term::Manager& terminals, const std::shared_ptr<peer::Events>& events) {
  std::weak_ptr<peer::Events> weak = events;
  terminals.SetControlHook([weak](const std::string& id, const std::string& client) {
    if (auto ev = weak.lock()) ev->Publish("terminalControl", {{"sessionId", id}, {"client", client}});
  });
  terminals.SetStatusHook([weak](const std::string& id, const std::string& status) {
    if (auto ev = weak.lock()) ev->Publish("terminalStatus", {{"sessionId", id}, {"status", status}});
  });
}

}  // namespace quenlor::cmd
