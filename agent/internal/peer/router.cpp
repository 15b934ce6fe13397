#include "agent/internal/peer/router.h"

#include <algorithm>
#include <utility>

#include "pkg/base/strings.h"

namespace quenlor::peer {

Router::Router(base::Logger log, std::shared_ptr<Events> events)
    : log_(log.handler() ? log : base::DefaultLogger()),
      events_(events ? std::move(events) : std::make_shared<Events>(log)) {}

std::shared_ptr<Router> NewRouter(base::Logger log, std::shared_ptr<Events> events) {
  return std::make_shared<Router>(std::move(log), std::move(events));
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
  if (!log.handler()) log = log_;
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

}  // namespace quenlor::peer
