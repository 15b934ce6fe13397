// The daemon's peer layer: what the transport is handed, the manager of the
// sessions with the phone and the other computers, its start on the
// signalling connection, and the local client socket. One router serves the
// channels of the manager's sessions and of the local socket.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "agent/internal/peer/deps.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::identity {
class Identity;
}
namespace quenlor::peer {
class Events;
class Manager;
class Router;
}  // namespace quenlor::peer
namespace quenlor::warmrun {
class Manager;
}

namespace quenlor::cmd {

class PeerSlot;

/// What the peer layer is handed: the identity, the service's address, the
/// device id, the signalling sender, the emulator's video (may be null),
/// the pinned keys of the user's other devices (which offers and answers
/// are checked against) and the logger with component=peer.
peer::Deps makePeerDeps(const core::Config& cfg, const identity::Identity& id, std::shared_ptr<peer::Sender> sender,
                        std::shared_ptr<peer::VideoSource> video, const base::Logger& log);

/// The peer manager over the router; the other computers' agents may open
/// only the computer sync's channels.
std::shared_ptr<peer::Manager> makeManager(const peer::Deps& deps, const std::shared_ptr<peer::Router>& router);

/// Puts the manager (held weakly: it holds the signalling client, whose
/// handler holds the slot) into the slot, so that the envelopes the
/// signalling client does not consume reach it; on a managed computer a
/// phone's connect request also starts the last-run project's dev server
/// early. Gives the manager back, to be closed (every session ended) on the
/// way out.
std::shared_ptr<peer::Manager> connectPeers(PeerSlot& peers, const std::shared_ptr<peer::Manager>& manager,
                                            std::shared_ptr<warmrun::Manager> warm);

/// Serves the local client socket (programs of this user on this computer)
/// on a task of its own under stop, its channels through the router and its
/// "events" channels on the fan-out ("peer.ServeLocal"); a socket that
/// cannot be served is logged ("local client socket unavailable", warn).
JoinedThread serveLocalClients(const core::Config& cfg, const peer::Deps& deps, std::shared_ptr<peer::Events> events,
                               const std::shared_ptr<peer::Router>& router, const base::Stop& stop);

}  // namespace quenlor::cmd
