// The control channels: the daemon registers Serve for "ctl" with the
// channel router, and every such channel gets a control object of its own
// over the daemon's services.
#pragma once

#include <memory>
#include <mutex>

#include "agent/internal/ctl/ctl.h"

namespace quenlor::ctl {

/// Makes and binds the control object of every "ctl" channel. Thread-safe.
class Channels {
 public:
  /// deps is copied; events publishes to every "events" channel (may be
  /// empty); sync is the peer manager's computer sync, held weakly: while it
  /// exists every control object gets it as its sync service and its
  /// git-watch callback.
  Channels(Deps deps, EventsFunc events, std::weak_ptr<SyncService> sync);

  /// Serves a "ctl" channel: a control object over the services, the
  /// opener of the channel's session or local connection and its logger.
  void Serve(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log);

  /// Replaces the automations service; control channels made afterwards
  /// get the new one. The daemon calls it once its automations engine exists.
  void SetAutomations(std::shared_ptr<AutomationsService> automations);

 private:
  Deps snapshot();

  const EventsFunc events_;
  const std::weak_ptr<SyncService> sync_;
  std::mutex mu_;  // guards deps_.Automations
  Deps deps_;
};

}  // namespace quenlor::ctl
