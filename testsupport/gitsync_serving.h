// Fixtures of the computer sync's tests: an agent's peer manager and router
// over loopback WebRTC as peer_sessions.h makes them, with the computer sync
// wired to them as the daemon wires it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/gitsync/service.h"
#include "pkg/base/file.h"
#include "testsupport/peer_sessions.h"

namespace quenlor::peer::sessiontest {

/// The computer sync's deps as the daemon derives them from the peer
/// layer's: the same services and settings, the configuration folder that
/// of the notify socket, events published through events.
inline gitsync::Deps SyncDepsOf(const Deps& deps, const std::shared_ptr<Events>& events) {
  gitsync::Deps d;
  d.Git = deps.Git;
  d.UserStoreGit = deps.UserStoreGit;
  d.Files = deps.Files;
  if (!deps.NotifySocket.empty()) d.ConfigDir = base::DirName(deps.NotifySocket);
  if (events) d.Publish = events->Publisher();
  d.Push = deps.Push;
  d.APIURL = deps.APIURL;
  d.DeviceToken = deps.DeviceToken;
  d.DeviceID = deps.DeviceID;
  d.Log = deps.Log;
  return d;
}

/// Registers the router's services as the daemon does, with the computer
/// sync (held weakly; its channels are closed while it is absent) behind
/// the two sync prefixes.
inline void RouteSyncAsTheDaemon(Router& router, std::weak_ptr<gitsync::SyncService> sync) {
  RouteAsTheDaemon(router);
  router.HandlePrefix(std::string(gitsync::kGitSyncLabelPrefix), gitsync::GitSyncChannels(sync));
  router.HandlePrefix(std::string(gitsync::kGitBundleLabelPrefix), gitsync::GitBundleChannels(sync));
}

/// ServeOnLoopback with the computer sync: a service over the manager as
/// its dialler, whose sync channels the router serves and the manager takes
/// from other computers' agents.
struct ServedSync {
  std::shared_ptr<Router> router;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<gitsync::Service> sync;
};
inline ServedSync ServeSyncOnLoopback(const Deps& deps, const std::shared_ptr<Events>& events,
                                      const std::shared_ptr<std::weak_ptr<Manager>>& slot,
                                      const std::function<void(ManagerOptions&)>& tweak = nullptr) {
  Served s = ServeOnLoopback(deps, events, slot, [&](ManagerOptions& opts) {
    opts.agent_labels = {std::string(gitsync::kGitSyncLabelPrefix), std::string(gitsync::kGitBundleLabelPrefix)};
    if (tweak) tweak(opts);
  });
  gitsync::Deps syncDeps = SyncDepsOf(deps, events);
  syncDeps.Dialler = s.manager;
  ServedSync out{s.router, s.manager, gitsync::NewService(std::move(syncDeps))};
  RouteSyncAsTheDaemon(*out.router, out.sync);
  return out;
}

}  // namespace quenlor::peer::sessiontest
