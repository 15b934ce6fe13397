#include "agent/internal/peer/router.h"

#include <algorithm>
#include <utility>

#include "agent/internal/peer/ctl/ctl.h"
#include "pkg/base/strings.h"

namespace quenlor::peer {

Router::Router(Deps deps, std::shared_ptr<Events> events)
    : events_(events ? std::move(events) : std::make_shared<Events>(deps.Log)),
      deps_(std::move(deps)) {
  if (!deps_.Log.handler()) deps_.Log = base::DefaultLogger();
}

std::shared_ptr<Router> NewRouter(Deps deps, std::shared_ptr<Events> events) {
  return std::make_shared<Router>(std::move(deps), std::move(events));
}

void Router::SetAutomations(std::shared_ptr<AutomationsService> automations) {
  std::lock_guard lk(mu_);
  deps_.Automations = std::move(automations);
}

Deps Router::snapshot() {
  std::lock_guard lk(mu_);
  return deps_;
}

LocalRouter Router::Func() {
  return [self = shared_from_this()](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log) {
    self->serveChannel(std::move(ch), std::move(opener), std::move(log));
  };
}

void Router::Handle(std::string label, ChannelHandler handler) {
  std::lock_guard lk(mu_);
  exact_[std::move(label)] = std::move(handler);
}

void Router::HandlePrefix(std::string prefix, ChannelHandler handler) {
  std::lock_guard lk(mu_);
  for (auto& [p, h] : prefixes_) {
    if (p == prefix) {
      h = std::move(handler);
      return;
    }
  }
  auto at = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const auto& e) { return e.first.size() < prefix.size(); });
  prefixes_.insert(at, {std::move(prefix), std::move(handler)});
}

void Router::serveChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log) {
  if (!ch) return;
  if (!log.handler()) log = deps_.Log;
  const std::string label = ch->Label();

  ChannelHandler handler;
  bool events = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = exact_.find(label); it != exact_.end()) {
      handler = it->second;
    } else if (label == "events") {
      events = true;
    } else {
      for (const auto& [prefix, h] : prefixes_) {
        if (base::HasPrefix(label, prefix)) {
          handler = h;
          break;
        }
      }
    }
  }
  if (handler) return handler(std::move(ch), std::move(opener), std::move(log));
  if (events) {
    events_->addPeerEvents(ch);
    return;
  }
  log.Warn("unknown data channel label; closing", {{"label", LogLabel(label)}});
  (void)ch->Close();
}

ChannelHandler Router::CtlHandler(std::weak_ptr<SyncService> sync) {
  // The router holds its handlers, so they hold it weakly.
  return [weak = weak_from_this(), sync = std::move(sync)](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener,
                                                             base::Logger log) {
    auto self = weak.lock();
    if (!self) return (void)ch->Close();
    std::shared_ptr<Ctl> c = NewCtl(self->snapshot(), std::move(opener), std::move(log), self->events_->Publisher());
    if (std::shared_ptr<SyncService> s = sync.lock()) {
      c->Sync = s;
      // Held weakly: the control object lives as long as its channel.
      c->GitWatch = [weak = std::weak_ptr<SyncService>(s)](const std::string& path) {
        if (auto w = weak.lock()) w->watchGit(path);
      };
    }
    c->Bind(std::move(ch));
  };
}

}  // namespace quenlor::peer
