// The early starts of the phone app's dev server as the daemon wires them:
// the manager, the events fan-out whose phone clients tell it when the app
// is open, and its start (the reaper, and the early start after a chat
// ends), which ends at shutdown with the kept server.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::exec {
class Sessions;
}
namespace quenlor::files {
class Service;
}
namespace quenlor::peer {
class Events;
}
namespace quenlor::tasks {
class Tasks;
}
namespace quenlor::warmrun {
class Manager;
}

namespace quenlor::cmd {

/// The early-start manager: it runs the warm dev-server task of scripts
/// with the toolchain's environment under stop, blocked as the chats of
/// sessions are.
std::shared_ptr<warmrun::Manager> makeWarm(std::shared_ptr<const tasks::Tasks> scripts,
                                           std::shared_ptr<exec::Sessions> sessions, const base::Stop& stop,
                                           const base::Logger& log);

/// The events fan-out shared by every local client and every peer, its
/// phone clients reported to warm (held weakly). warm's hooks read the
/// fan-out (held weakly): whether a local client has the focus, and a failed
/// early build published as "runAppError" {path, error, log} for a folder
/// inside the files root (nothing for one outside it or without one).
std::shared_ptr<peer::Events> makeEvents(const std::shared_ptr<warmrun::Manager>& warm,
                                         const std::shared_ptr<files::Service>& filesRoot, const base::Logger& log);

/// Starts the reaper and sets the sessions' chat-ended hook: a chat that
/// ends starts its base project early (warm held weakly). The holder clears
/// the hook, then stops the kept server (warmrun's Shutdown), so that no
/// chat ending afterwards starts it again.
OnExit startWarm(std::shared_ptr<warmrun::Manager> warm, std::shared_ptr<exec::Sessions> sessions);

}  // namespace quenlor::cmd
