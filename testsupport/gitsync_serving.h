// Fixtures of the computer sync's tests: an agent's peer manager and router
// over loopback WebRTC as peer_sessions.h makes them, with the computer sync
// wired to them as the daemon wires it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/gitsync/service.h"
#include "testsupport/peer_sessions.h"

namespace quenlor::peer::sessiontest {

/// Registers the router's services as the daemon does, with the computer
/// sync (held weakly; its channels are closed while it is absent) behind
/// the two sync prefixes.
inline void RouteSyncAsTheDaemon(Router& router, std::weak_ptr<gitsync::SyncService> sync) {
  RouteAsTheDaemon(router);
  router.HandlePrefix(std::string(gitsync::kGitSyncLabelPrefix), gitsync::GitSyncChannels(sync));
  router.HandlePrefix(std::string(gitsync::kGitBundleLabelPrefix), gitsync::GitBundleChannels(sync));
}

/// ServeOnLoopback with the computer sync made from sync (its dialler the
/// manager, its events published through events), whose channels the
/// router serves and the manager takes from other computers' agents.
struct ServedSync {
  std::shared_ptr<Router> router;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<gitsync::Service> sync;
};
inline ServedSync ServeSyncOnLoopback(const Deps& deps, gitsync::Deps sync, const std::shared_ptr<Events>& events,
                                      const std::shared_ptr<std::weak_ptr<Manager>>& slot,
                                      const std::function<void(ManagerOptions&)>& tweak = nullptr) {
  Served s = ServeOnLoopback(deps, events, slot, [&](ManagerOptions& opts) {
    opts.agent_labels = {std::string(gitsync::kGitSyncLabelPrefix), std::string(gitsync::kGitBundleLabelPrefix)};
    if (tweak) tweak(opts);
  });
  if (events) sync.Publish = events->Publisher();
  sync.Dialler = s.manager;
  ServedSync out{s.router, s.manager, gitsync::NewService(std::move(sync))};
  RouteSyncAsTheDaemon(*out.router, out.sync);
  return out;
}

}  // namespace quenlor::peer::sessiontest
