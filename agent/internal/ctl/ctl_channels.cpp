#include "agent/internal/ctl/ctl_channels.h"

#include <utility>

namespace quenlor::ctl {

Channels::Channels(Deps deps, EventsFunc events, std::weak_ptr<SyncService> sync)
    : events_(std::move(events)), sync_(std::move(sync)), deps_(std::move(deps)) {
  if (!deps_.Log.handler()) deps_.Log = base::DefaultLogger();
}

void Channels::SetAutomations(std::shared_ptr<AutomationsService> automations) {
  std::lock_guard lk(mu_);
  deps_.Automations = std::move(automations);
}

Deps Channels::snapshot() {
  std::lock_guard lk(mu_);
  return deps_;
}

void Channels::Serve(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log) {
  if (!ch) return;
  const Deps deps = snapshot();
  if (!log.handler()) log = deps.Log;
  std::shared_ptr<Ctl> c = NewCtl(deps, std::move(opener), std::move(log), events_);
  if (std::shared_ptr<SyncService> sync = sync_.lock()) {
    c->Sync = sync;
    // Held weakly: the control object lives as long as its channel.
    c->GitWatch = [weak = std::weak_ptr<SyncService>(sync)](const std::string& path) {
      if (auto s = weak.lock()) s->watchGit(path);
    };
  }
  c->Bind(std::move(ch));
}

}  // namespace quenlor::ctl
