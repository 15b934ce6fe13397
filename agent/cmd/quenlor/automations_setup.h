// The daemon's automations: the engine made over the agent's configuration
// folder, with its pushes going out through the push sender, its assistant
// runs through the agent-started turns, and its changes announced to the
// clients.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/hooks.h"
#include "agent/internal/automations/engine.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::ctl {
class AutomationsService;
}
namespace quenlor::chats {
class Turns;
}
namespace quenlor::peer {
class Events;
class Sender;
}

namespace quenlor::cmd {

/// The engine's push: an "alert" notification of the alert's fields,
/// through the push sender (to the local clients and to the phone).
std::function<base::Status(const automations::Alert&)> automationsNotifier(PushSender push);

/// The engine's turn starter over the agent-started turns; without them a
/// turn is refused with "AI runs unavailable".
std::shared_ptr<automations::TriggeredTurnStarter> automationsStarter(std::shared_ptr<chats::Turns> turns);

/// The engine's route table and acknowledgements as envelopes on the
/// signalling connection; a failed send is logged ("automation routes not
/// sent", "inbound ack not sent") and not retried.
std::function<void(const v1::AutomationRoutes&)> automationsRouteSender(std::shared_ptr<peer::Sender> signal,
                                                                         base::Logger log);
std::function<void(const std::vector<std::string>&)> automationsAcker(std::shared_ptr<peer::Sender> signal,
                                                                      base::Logger log);

/// Creates and starts the engine under stop; null (after the error
/// "automations disabled: store unavailable") when its store can't be opened.
/// Its routes and acknowledgements go out through signal.
std::shared_ptr<automations::Engine> startAutomations(const std::string& config_dir, PushSender push,
                                                      std::shared_ptr<peer::Events> events,
                                                      std::shared_ptr<chats::Turns> turns,
                                                      std::shared_ptr<peer::Sender> signal, const base::Stop& stop,
                                                      const base::Logger& log);

/// The engine as the control channel's automations service: the apps'
/// requests go to Call.
std::shared_ptr<ctl::AutomationsService> automationsService(std::shared_ptr<automations::Engine> engine);

}  // namespace quenlor::cmd
