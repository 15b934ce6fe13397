// The early starts of the phone app's dev server as the daemon wires them:
// the manager, the events fan-out whose phone clients tell it when the app
// is open, and its start (the reaper, and the early start after a chat
// ends), which ends at shutdown with the kept server.
#pragma once

#include <memory>

#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::files {
class Service;
}
namespace quenlor::peer {
class Events;
}
namespace quenlor::warmrun {
class Manager;
}

namespace quenlor::cmd {

/// The early-start manager: it runs the warm dev-server task with the
/// toolchain's environment under stop.
std::shared_ptr<warmrun::Manager> makeWarm(const base::Stop& stop, const base::Logger& log);

/// The events fan-out shared by every local client and every peer, its
/// phone clients reported to warm (held weakly). warm's hooks read the
/// fan-out (held weakly): whether a local client has the focus, and a failed
/// early build published as "runAppError" {path, error, log} for a folder
/// inside the files root (nothing for one outside it or without one).
std::shared_ptr<peer::Events> makeEvents(const std::shared_ptr<warmrun::Manager>& warm,
                                         const std::shared_ptr<files::Service>& filesRoot, const base::Logger& log);

/// Starts the reaper and installs exec::SetChatEndedHook: a chat that ends
/// starts its base project early (warm held weakly). Gives warm back, to be
/// ended with endWarm.
std::shared_ptr<warmrun::Manager> startWarm(std::shared_ptr<warmrun::Manager> warm);

/// Clears the chat-ended hook, then stops the kept server (warmrun's
/// Shutdown), so that no chat ending afterwards starts it again.
void endWarm(warmrun::Manager& warm);

}  // namespace quenlor::cmd
