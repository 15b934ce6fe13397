// The daemon's hooks and adapters that exist so far: the push sender that
// every notification goes through, the notification adapters that feed it,
// and the terminal manager's hooks (the signalling ones are in signalhooks.h). They connect services that do not know
// each other; only the daemon's start-up installs them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/notify/notify.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::peer {
class Events;
class Sender;
}  // namespace quenlor::peer
namespace quenlor::term {
class Manager;
}
namespace quenlor::ctl {
class DeskChatRegistry;
}

namespace quenlor::cmd {

/// The data of the local event "notify": every field of the notification
/// but its dedupe key, each left out when empty, zero or false.
nlohmann::ordered_json localNotify(const notify::Notification& n);

/// Sends every notification of the daemon. It publishes "notify" to the
/// local clients first; a chat notification without a kind goes no further
/// while a local client has had focus lately (the user is looking at it
/// there). Otherwise it is queued for the phone as a `notify` envelope on the
/// signalling connection (a NotifyRequest of every field); the error is the
/// queue's. Either part may be absent (tests).
class PushSender {
 public:
  PushSender(std::shared_ptr<peer::Events> events, std::shared_ptr<peer::Sender> signal);
  base::Status operator()(const notify::Notification& n) const;

 private:
  std::shared_ptr<peer::Events> events_;
  std::shared_ptr<peer::Sender> signal_;
};

/// The terminal manager's notification adapter: title and body for the
/// session, through the push sender with the dedupe key "term:" and the
/// session id; "terminal notification dropped" (warn) when that fails.
/// Nothing for a desk chat's terminal of deskChats (may be null).
std::function<void(const std::string& title, const std::string& body, const std::string& id)> terminalNotifier(
    PushSender push, std::shared_ptr<const ctl::DeskChatRegistry> deskChats, base::Logger log);

/// The terminal manager's hooks: a change of the controlling screen is
/// published as "terminalControl" {sessionId, client} and a change of a
/// session's status as "terminalStatus" {sessionId, status}, to local clients
/// and peers.
void installTerminalHooks(term::Manager& terminals, const std::shared_ptr<peer::Events>& events);

}  // namespace quenlor::cmd
