#include "agent/cmd/quenlor/hooks.h"

#include <utility>

#include "agent/internal/peer/events.h"
#include "agent/internal/term/manager.h"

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

PushSender::PushSender(std::shared_ptr<peer::Events> events, base::Logger log)
    : events_(std::move(events)), log_(std::move(log)) {}

base::Status PushSender::operator()(const notify::Notification& n) const {
  if (events_) {
    events_->PublishLocal("notify", localNotify(n));
    if (events_->LocalClientFocused() && n.Kind.empty() && !n.ChatSession.empty()) return base::Ok();
  }
  log_.Info("notify", {{"title", n.Title}, {"kind", n.Kind}, {"level", n.Level}, {"source", n.Source}});
  return base::Ok();
}

std::function<void(const std::string&, const std::string&, const std::string&)> terminalNotifier(PushSender push,
                                                                                                base::Logger log) {
  return [push = std::move(push), log = std::move(log)](const std::string& title, const std::string& body,
                                                        const std::string& id) {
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
