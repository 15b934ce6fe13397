// The daemon's side of the signalling connection: the handler of the
// envelopes the client does not consume, the slot through which they reach
// the peer manager once start-up has made it, and the adapters through
// which the telemetry uploader and the peer layer send on the connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "agent/internal/signal/signal.h"
#include "agent/internal/telemetry/uploader.h"
#include "pkg/base/log.h"

namespace quenlor::v1 {
class InboundEvent;
}
namespace quenlor::keys {
class PinnedResolver;
}
namespace quenlor::peer {
class KeyResolver;
class Sender;
}

namespace quenlor::cmd {

/// Where envelopes for the peer manager go: empty until start-up puts the
/// manager's entry in, once. Thread-safe.
class PeerSlot {
 public:
  using Entry = std::function<void(const v1::Envelope&)>;
  void Set(Entry entry);
  /// Hands the envelope to the entry (called outside the slot's lock);
  /// false when the slot is empty.
  bool Deliver(const v1::Envelope& env) const;

 private:
  mutable std::mutex mu_;
  Entry entry_;
};

/// Where relayed inbound events go: empty until start-up puts the
/// automations engine's entry in (it stays empty without an engine).
/// Thread-safe.
class InboundSlot {
 public:
  using Entry = std::function<void(const v1::InboundEvent&)>;
  void Set(Entry entry);
  /// Hands the event to the entry (called outside the slot's lock); false
  /// when the slot is empty.
  bool Deliver(const v1::InboundEvent& ev) const;

 private:
  mutable std::mutex mu_;
  Entry entry_;
};

/// Takes an inbound automation event: true for an `inbound_event`, false for
/// any other envelope. The event goes, as relayed (sealed or not), to the
/// engine's entry in the slot; without one it is dropped (logged at debug),
/// neither stored nor acknowledged, and the service delivers it again later.
bool dispatchInbound(const v1::Envelope& env, const InboundSlot* inbound, const base::Logger& log);

/// The signalling client's handler: a notify titled "__login_code__" is
/// logged as "login_code" (info) with code = its body and goes no further
/// (the desktop application reads the code from that line); inbound events
/// go to dispatchInbound; everything else to the peer slot, and is logged at
/// debug and dropped while the slot is empty.
signal::Handler envelopeHandler(std::shared_ptr<const PeerSlot> peers, base::Logger log,
                                std::shared_ptr<const InboundSlot> inbound = nullptr);

/// The telemetry uploader's websocket sender: one batch through the
/// client's SendTelemetry, its acknowledgement as status, body and
/// retry-after seconds.
telemetry::WSSender telemetrySender(std::shared_ptr<signal::Client> client);

/// The signalling client as the peer layer sends through it.
std::shared_ptr<peer::Sender> peerSender(std::shared_ptr<signal::Client> client);

/// The pinned-key store as the peer layer checks signatures with it.
std::shared_ptr<peer::KeyResolver> peerKeys(std::shared_ptr<keys::PinnedResolver> store);

}  // namespace quenlor::cmd
