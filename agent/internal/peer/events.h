// The "events" channels: clients that want to hear about changes open a
// channel labelled "events"; every event is fanned out to them as one JSON
// message {"kind": ..., "data": ...}. Local clients and peers (phones) are
// kept in two sets; in the other direction clients report on the same
// channel whether their user is looking ("focus").
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

  /// Sends the event to every local and every peer "events" channel.
  void Publish(std::string_view kind, const nlohmann::ordered_json& data);
  /// Sends the event to every local "events" channel only.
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
  void publish(std::string_view kind, const nlohmann::ordered_json& data, bool peers);
  void localMessage(DataChannel* ch, std::string_view msg);
  void peerMessage(DataChannel* ch, std::string_view msg);

  base::Logger log_;
  std::shared_ptr<ClientWarmUp> warm_;
  Clock now_;

  std::mutex localEventsMu_;
  std::map<DataChannel*, DataChannelPtr> localEvents_;
  std::map<DataChannel*, std::chrono::system_clock::time_point> localFocus_;
  std::map<DataChannel*, DataChannelPtr> peerEvents_;
};

}  // namespace quenlor::peer
