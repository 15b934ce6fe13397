#include "agent/internal/peer/events.h"

#include <vector>

#include "pkg/base/json.h"

namespace quenlor::peer {

namespace {

/// A focus report: {"kind": "focus", "focused": bool[, "platform": ...]}.
struct FocusReport {
  bool focused = false;
  std::string platform;
};

std::optional<FocusReport> parseFocus(std::string_view msg) {
  auto j = base::ParseJSON(msg);
  if (!j || !j->is_object()) return std::nullopt;
  if (base::GetString(*j, "kind") != std::optional<std::string>("focus")) return std::nullopt;
  FocusReport r;
  r.focused = base::GetBool(*j, "focused").value_or(false);
  r.platform = base::GetString(*j, "platform").value_or("");
  return r;
}

}  // namespace

Events::Events(base::Logger log, std::shared_ptr<ClientWarmUp> warm, Clock now)
    : log_(std::move(log)), warm_(std::move(warm)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Events::Publish(std::string_view kind, const nlohmann::ordered_json& data) { publish(kind, data, true); }

void Events::PublishLocal(std::string_view kind, const nlohmann::ordered_json& data) { publish(kind, data, false); }

EventsFunc Events::Publisher() {
  return [weak = weak_from_this()](std::string_view kind, const nlohmann::ordered_json& data) {
    if (auto self = weak.lock()) self->Publish(kind, data);
  };
}

void Events::publish(std::string_view kind, const nlohmann::ordered_json& data, bool peers) {
  nlohmann::ordered_json ev = nlohmann::ordered_json::object();
  ev["kind"] = std::string(kind);
  ev["data"] = data;
  std::string msg = base::EncodeJSON(ev);

  std::vector<DataChannelPtr> targets;
  {
    std::lock_guard lock(localEventsMu_);
    for (auto& [_, ch] : localEvents_) targets.push_back(ch);
    if (peers)
      for (auto& [_, ch] : peerEvents_) targets.push_back(ch);
  }
  for (auto& ch : targets) {
    if (auto s = ch->Send(msg); !s) log_.Debug("local event dropped", {{"kind", kind}, {"err", s.error()}});
  }
}

bool Events::LocalClientFocused() {
  auto now = now_();
  std::lock_guard lock(localEventsMu_);
  for (auto& [_, at] : localFocus_)
    if (now - at < kLocalFocusWindow) return true;
  return false;
}

void Events::addLocalEvents(const DataChannelPtr& ch) {
  DataChannel* key = ch.get();
  {
    std::lock_guard lock(localEventsMu_);
    localEvents_[key] = ch;
  }
  // The callbacks hold neither this object nor the channel strongly: the
  // channel owns them, and the sets own the channel until it closes.
  std::weak_ptr<Events> weak = weak_from_this();
  ch->OnMessage([weak, key](std::string_view msg) {
    if (auto self = weak.lock()) self->localMessage(key, msg);
  });
  ch->OnClose([weak, key] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->localEventsMu_);
    self->localEvents_.erase(key);
    self->localFocus_.erase(key);
  });
}

void Events::localMessage(DataChannel* ch, std::string_view msg) {
  auto report = parseFocus(msg);
  if (!report) return;
  auto now = now_();
  std::lock_guard lock(localEventsMu_);
  if (!localEvents_.contains(ch)) return;  // closed meanwhile
  if (report->focused)
    localFocus_[ch] = now;
  else
    localFocus_.erase(ch);
}

void Events::addPeerEvents(const DataChannelPtr& ch) {
  DataChannel* key = ch.get();
  {
    std::lock_guard lock(localEventsMu_);
    peerEvents_[key] = ch;
  }
  if (warm_) warm_->SetClient(key, true, "", false);
  std::weak_ptr<Events> weak = weak_from_this();
  ch->OnMessage([weak, key](std::string_view msg) {
    if (auto self = weak.lock()) self->peerMessage(key, msg);
  });
  ch->OnClose([weak, key] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->localEventsMu_);
      self->peerEvents_.erase(key);
    }
    if (self->warm_) self->warm_->DropClient(key);
  });
}

void Events::peerMessage(DataChannel* ch, std::string_view msg) {
  auto report = parseFocus(msg);
  if (!report) return;
  std::string platform = (report->platform == "ios" || report->platform == "android") ? report->platform : "";
  if (warm_) warm_->SetClient(ch, report->focused, platform, true);
}

}  // namespace quenlor::peer
