#include "agent/cmd/quenlor/peer_setup.h"

#include <string>
#include <utility>

#include "agent/cmd/quenlor/daemon.h"
#include "agent/cmd/quenlor/signalhooks.h"
#include "agent/internal/core/config.h"
#include "agent/internal/gitsync/service.h"
#include "agent/internal/keys/keys.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/local/local.h"
#include "agent/internal/peer/router.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/warmrun/warmrun.h"
#include "pkg/base/file.h"
#include "pkg/identity/identity.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::cmd {

peer::Deps makePeerDeps(const core::Config& cfg, const identity::Identity& id, std::shared_ptr<peer::Sender> sender,
                        std::shared_ptr<peer::VideoSource> video, const base::Logger& log) {
  peer::Deps deps;
  deps.Identity = id;
  deps.APIURL = cfg.APIURL;
  deps.DeviceID = cfg.DeviceID;
  deps.Signal = std::move(sender);
  deps.Video = std::move(video);
  deps.Log = log.Component("peer");
  std::shared_ptr<keys::PinnedResolver> pinned = keys::NewPinnedResolver(
      cfg.APIURL, cfg.DeviceToken, base::JoinPath(cfg.Dir(), "peer-keys.json"), log.Component("keys"));
  deps.Resolver = peerKeys(pinned);
  return deps;
}

std::shared_ptr<peer::Manager> makeManager(const peer::Deps& deps, const std::shared_ptr<peer::Router>& router) {
  peer::ManagerOptions opts;
  opts.route = router->Func();
  opts.agent_labels = {std::string(gitsync::kGitSyncLabelPrefix), std::string(gitsync::kGitBundleLabelPrefix)};
  return peer::NewManager(deps, opts);
}

std::shared_ptr<peer::Manager> connectPeers(PeerSlot& peers, const std::shared_ptr<peer::Manager>& manager,
                                            std::shared_ptr<warmrun::Manager> warm) {
  peers.Set([weak = std::weak_ptr<peer::Manager>(manager), warm = std::move(warm)](const v1::Envelope& env) {
    if (auto m = weak.lock()) m->HandleEnvelope(env);
    if (env.has_connect() && managed()) warm->PhoneConnected();
  });
  return manager;
}

JoinedThread serveLocalClients(const core::Config& cfg, const peer::Deps& deps, std::shared_ptr<peer::Events> events,
                               const std::shared_ptr<peer::Router>& router, const base::Stop& stop) {
  return JoinedThread(std::thread([stop, dir = cfg.Dir(), deps, events = std::move(events), route = router->Func(),
                                   log = deps.Log] {
    telemetry::Recover("peer.ServeLocal", [&] {
      peer::LocalHandlers handlers;
      handlers.events = events;
      handlers.route = route;
      if (auto st = peer::ServeLocal(stop, dir, deps, log, handlers); !st) {
        log.Warn("local client socket unavailable", {{"err", st.error()}});
      }
    });
  }));
}

}  // namespace quenlor::cmd
