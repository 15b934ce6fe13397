// The "events" channels: clients that want to hear about changes open a
// channel labelled "events"; every event is fanned out to them as one JSON
// message {"kind": ..., "data": ...}. Local clients and peers (phones) are
// kept in two sets; in the other direction clients report on the same
// channel whether their user is looking ("focus").
//
// Publishing never waits for a client: each channel has a small outgoing
// queue that a sender thread of its own writes out, and a channel whose
// client falls so far behind that its queue is full is closed and left out
// from then on, while the others keep receiving every event in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/log.h"

namespace quenlor::peer {

/// How long a local "focused" report counts.
inline constexpr std::chrono::seconds kLocalFocusWindow{120};

/// The warm-up of phone app dev servers, told which phone clients are open.
/// A client is identified by its "events" channel.
class ClientWarmUp {
 public:
  virtual ~ClientWarmUp() = default;
  /// The client is open (focused) or not, on the platform ("ios",
  /// "android" or empty); `start` allows the warm-up to start now.
  virtual void SetClient(const DataChannel* client, bool open, std::string_view platform, bool start) = 0;
  /// The client went away.
  virtual void DropClient(const DataChannel* client) = 0;
};

/// Bound of one channel's outgoing queue: an event that finds this many
/// messages, or this many bytes, still waiting for the channel closes it.
inline constexpr size_t kEventsQueueMessages = 256;
inline constexpr size_t kEventsQueueBytes = 1u << 20;

/// Publishes an event of a kind with its data to every "events" channel.
using EventsFunc = std::function<void(std::string_view kind, const nlohmann::ordered_json& data)>;

/// The two sets of "events" channels. Make it with std::make_shared: the
/// channels' callbacks hold it weakly. Thread-safe; the lock is never held
/// while sending or while the warm-up is called.
class Events : public std::enable_shared_from_this<Events> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// `warm` may be null; `now` defaults to the system clock.
  explicit Events(base::Logger log = {}, std::shared_ptr<ClientWarmUp> warm = nullptr, Clock now = nullptr);
  /// Stops the sender threads and waits for them; what is still queued is
  /// not sent. A sender in the middle of a send is waited for, so destroy
  /// this after the transports of the channels have been shut down.
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  /// Queues the event for every local and every peer "events" channel.
  void Publish(std::string_view kind, const nlohmann::ordered_json& data);
  /// Queues the event for every local "events" channel only.
  void PublishLocal(std::string_view kind, const nlohmann::ordered_json& data);
  /// True when some local channel reported "focused" true less than
  /// kLocalFocusWindow ago.
  bool LocalClientFocused();

  /// Registers a local client's "events" channel: takes over its message and
  /// close callbacks.
  void addLocalEvents(const DataChannelPtr& ch);
  /// Registers a peer's "events" channel: takes over its message and close
  /// callbacks and tells the warm-up that the client is open.
  void addPeerEvents(const DataChannelPtr& ch);

  /// Publish as a callback (for control services); does nothing once this
  /// object is gone.
  EventsFunc Publisher();

 private:
  struct Outbox;  // one channel's queue, shared with its sender thread
  using OutboxPtr = std::shared_ptr<Outbox>;
  struct Sender {
    OutboxPtr box;
    std::thread thread;
  };

  void publish(std::string_view kind, const nlohmann::ordered_json& data, bool peers);
  void localMessage(DataChannel* ch, std::string_view msg);
  void peerMessage(DataChannel* ch, std::string_view msg);
  /// Makes the channel's outbox and starts its sender; null when no thread
  /// could be started.
  OutboxPtr startSender(const DataChannelPtr& ch);
  /// Joins the senders that have ended.
  void reapSenders();

  base::Logger log_;
  std::shared_ptr<ClientWarmUp> warm_;
  Clock now_;

  std::mutex localEventsMu_;
  std::map<DataChannel*, OutboxPtr> localEvents_;
  std::map<DataChannel*, std::chrono::system_clock::time_point> localFocus_;
  std::map<DataChannel*, OutboxPtr> peerEvents_;
  std::vector<Sender> senders_;  // every sender started and not yet joined
};

}  // namespace quenlor::peer
