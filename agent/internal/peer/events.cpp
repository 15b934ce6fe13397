#include "agent/internal/peer/events.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/platform.h"

namespace quenlor::peer {

namespace {

/// One encoded event, shared by the queues of every channel it goes to.
struct Event {
  std::string kind;
  std::string msg;
};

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

/// The outgoing queue of one channel and the state its sender thread runs
/// on. The thread holds it (not the Events object), so it may outlive both
/// the Events object and the channel's registration.
///
/// Locks: the Events lock may be held while taking `mu`, never the other way
/// round; `mu` is never held while sending or closing the channel.
struct Events::Outbox {
  Outbox(DataChannelPtr c, base::Logger l) : log(std::move(l)), ch(std::move(c)) {}

  /// Queues the event; false when the queue was full: the channel is then
  /// to be dropped, the queue is emptied and the sender closes the channel.
  bool Push(const std::shared_ptr<const Event>& ev) {
    bool ok = true;
    {
      std::lock_guard lk(mu);
      if (stop || drop) return true;  // on its way out already
      if (queue.size() >= kEventsQueueMessages || bytes >= kEventsQueueBytes) {
        drop = true;
        ok = false;
        queue.clear();
        bytes = 0;
      } else {
        bytes += ev->msg.size();
        queue.push_back(ev);
      }
    }
    cv.notify_one();
    return ok;
  }

  /// Ends the sender; what is queued is not sent.
  void Stop() {
    {
      std::lock_guard lk(mu);
      stop = true;
      queue.clear();
      bytes = 0;
    }
    cv.notify_one();
  }

  /// The sender thread: writes the queued events out in order, one at a
  /// time, until stopped or dropped.
  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || drop || !queue.empty(); });
      if (drop) {
        // Closing runs the channel's close callback, which takes the Events
        // lock and then this outbox's: neither is held here.
        lk.unlock();
        (void)ch->Close();
        lk.lock();
        break;
      }
      if (stop) break;
      // A channel that buffers what it cannot hand on yet (a local client
      // that stopped reading) would take every event without complaint:
      // the next one waits until it has drained, so that this queue fills
      // and the too-slow rule closes the channel.
      if (ch->BufferedAmount() > kEventsQueueBytes) {
        cv.wait(lk, [&] { return stop || drop || ch->BufferedAmount() <= kEventsQueueBytes; });
        continue;
      }
      std::shared_ptr<const Event> ev = std::move(queue.front());
      queue.pop_front();
      bytes -= ev->msg.size();
      lk.unlock();
      if (auto s = ch->Send(ev->msg); !s) log.Debug("local event dropped", {{"kind", ev->kind}, {"err", s.error()}});
      lk.lock();
    }
    DataChannelPtr last = std::move(ch);
    queue.clear();
    bytes = 0;
    lk.unlock();
    last.reset();  // the channel's own teardown runs with no lock held
    exited.store(true);
  }

  const base::Logger log;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  DataChannelPtr ch;  // released when the sender ends
  std::deque<std::shared_ptr<const Event>> queue;
  size_t bytes = 0;
  bool stop = false;  // the channel closed or the Events object went
  bool drop = false;  // the client fell too far behind: close the channel
  std::atomic<bool> exited{false};
};

Events::Events(base::Logger log, std::shared_ptr<ClientWarmUp> warm, Clock now)
    : log_(std::move(log)), warm_(std::move(warm)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Events::~Events() {
  std::vector<Sender> senders;
  {
    std::lock_guard lock(localEventsMu_);
    senders.swap(senders_);
    localEvents_.clear();
    peerEvents_.clear();
    localFocus_.clear();
  }
  for (auto& s : senders) s.box->Stop();
  for (auto& s : senders) {
    if (!s.thread.joinable()) continue;
    // The last reference may go on a sender's own thread (its channel's
    // close callback): that one finishes by itself on what it holds.
    if (s.thread.get_id() == std::this_thread::get_id())
      s.thread.detach();
    else
      s.thread.join();
  }
}

Events::OutboxPtr Events::startSender(const DataChannelPtr& ch) {
  auto box = std::make_shared<Outbox>(ch, log_);
  ch->OnBufferedAmountLow(kEventsQueueBytes, [weak = std::weak_ptr<Outbox>(box)] {
    auto b = weak.lock();
    if (!b) return;
    { std::lock_guard lk(b->mu); }  // a sender about to wait sees the new amount or gets the wake-up
    b->cv.notify_one();
  });
  std::thread t;
  try {
    t = std::thread([box] {
      base::SetThreadName("events.send");
      box->Run();
    });
  } catch (const std::system_error& e) {
    log_.Error("events channel not served", {{"err", e.what()}});
    return nullptr;
  }
  std::lock_guard lock(localEventsMu_);
  senders_.push_back({box, std::move(t)});
  return box;
}

void Events::reapSenders() {
  std::vector<Sender> ended;
  {
    std::lock_guard lock(localEventsMu_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      if (it->box->exited.load()) {
        ended.push_back(std::move(*it));
        it = senders_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) s.thread.join();  // already at its end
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
  auto event = std::make_shared<const Event>(Event{std::string(kind), base::EncodeJSON(ev)});

  // Queued under the lock, so every channel gets the events in the same
  // order; queueing never waits for a channel.
  int dropped_local = 0, dropped_peer = 0;
  {
    std::lock_guard lock(localEventsMu_);
    for (auto it = localEvents_.begin(); it != localEvents_.end();) {
      if (it->second->Push(event)) {
        ++it;
        continue;
      }
      localFocus_.erase(it->first);
      it = localEvents_.erase(it);
      ++dropped_local;
    }
    if (peers) {
      for (auto it = peerEvents_.begin(); it != peerEvents_.end();) {
        if (it->second->Push(event)) {
          ++it;
          continue;
        }
        it = peerEvents_.erase(it);
        ++dropped_peer;
      }
    }
  }
  for (int i = 0; i < dropped_local; ++i)
    log_.Warn("events channel too slow; closing", {{"transport", "local"}, {"kind", kind}});
  for (int i = 0; i < dropped_peer; ++i)
    log_.Warn("events channel too slow; closing", {{"transport", "peer"}, {"kind", kind}});
}

bool Events::LocalClientFocused() {
  auto now = now_();
  std::lock_guard lock(localEventsMu_);
  for (auto& [_, at] : localFocus_)
    if (now - at < kLocalFocusWindow) return true;
  return false;
}

void Events::addLocalEvents(const DataChannelPtr& ch) {
  reapSenders();
  auto box = startSender(ch);
  if (!box) {
    (void)ch->Close();
    return;
  }
  DataChannel* key = ch.get();
  {
    std::lock_guard lock(localEventsMu_);
    localEvents_[key] = box;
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
    OutboxPtr gone;
    {
      std::lock_guard lock(self->localEventsMu_);
      if (auto it = self->localEvents_.find(key); it != self->localEvents_.end()) {
        gone = std::move(it->second);
        self->localEvents_.erase(it);
      }
      self->localFocus_.erase(key);
    }
    if (gone) gone->Stop();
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
  reapSenders();
  auto box = startSender(ch);
  if (!box) {
    (void)ch->Close();
    return;
  }
  DataChannel* key = ch.get();
  {
    std::lock_guard lock(localEventsMu_);
    peerEvents_[key] = box;
  }
  if (warm_) warm_->SetClient(key, true, "", false);
  std::weak_ptr<Events> weak = weak_from_this();
  ch->OnMessage([weak, key](std::string_view msg) {
    if (auto self = weak.lock()) self->peerMessage(key, msg);
  });
  ch->OnClose([weak, key] {
    auto self = weak.lock();
    if (!self) return;
    OutboxPtr gone;
    {
      std::lock_guard lock(self->localEventsMu_);
      if (auto it = self->peerEvents_.find(key); it != self->peerEvents_.end()) {
        gone = std::move(it->second);
        self->peerEvents_.erase(it);
      }
    }
    if (gone) gone->Stop();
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
