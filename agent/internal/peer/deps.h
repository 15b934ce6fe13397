// The record of what the daemon hands to the peer layer, and the interfaces
// through which the transport reaches the signalling client and the keys of
// the user's other devices. The services' own interfaces and records belong
// to the packages that serve their channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/identity/identity.h"

namespace quenlor::v1 {
class Envelope;
class IceServer;
}  // namespace quenlor::v1

namespace quenlor::peer {

/// The signalling client as the peer layer sends through it.
class Sender {
 public:
  virtual ~Sender() = default;
  /// The ICE servers of the latest hello acknowledgement (empty before the first).
  virtual std::vector<v1::IceServer> ICEServers() = 0;
  /// Queues one envelope without waiting; fails when the queue is full.
  virtual base::Status Send(const v1::Envelope& env) = 0;
};

/// The public keys of the user's other devices (32 bytes each).
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  /// Fetches the device's key anew; nullopt when it cannot be had.
  virtual std::optional<std::string> RefreshKey(std::string_view device_id) = 0;
  /// The device's pinned key (fetched and pinned on first use); nullopt when none.
  virtual std::optional<std::string> ResolveKey(std::string_view device_id) = 0;
};

/// The running emulator's screen as H.264 samples, for the sessions whose
/// offer asks for video (the emulator manager, through an adapter the
/// daemon makes).
class VideoSource {
 public:
  /// One sample (the 4-byte start code and one NAL unit) and its duration.
  using Sink = std::function<void(std::string sample, std::chrono::nanoseconds duration)>;
  virtual ~VideoSource() = default;
  /// Streams until stop is raised, then answers an error of kind
  /// "canceled"; never earlier. Called on a task of its own per session.
  virtual base::Status StreamVideo(const base::Stop& stop, const Sink& sink) = 0;
};

/// What the daemon hands to the peer layer, filled once before the peer
/// manager is made and copied; the services live as long as the daemon and
/// the peer layer never closes them.
struct Deps {
  identity::Identity Identity;  ///< the computer's Ed25519 key pair
  std::shared_ptr<Sender> Signal;  ///< the signalling client; absent in tests of the local socket only
  std::shared_ptr<KeyResolver> Resolver;  ///< the pinned-key store; absent: no key is known
  std::string APIURL;    ///< told to local clients in their welcome
  std::string DeviceID;  ///< told to local clients in their welcome
  base::Logger Log;  ///< the daemon's logger with component=peer
  /// The emulator's video; absent when the emulator feature is off.
  std::shared_ptr<VideoSource> Video;
};

}  // namespace quenlor::peer
