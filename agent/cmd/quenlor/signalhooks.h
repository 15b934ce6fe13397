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
#include "pkg/sealbox/sealbox.h"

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

/// The largest content accepted from a sealed inbound event.
inline constexpr size_t kMaxInboundPlain = 1 << 20;

/// The automations seal key pair, kept as "automations-seal.key" (the 32
/// raw bytes of the private key, owner-only) in the configuration folder.
/// A missing or invalid file is replaced by a new key written atomically;
/// any other read error, or a failed write, is returned.
base::Result<sealbox::KeyPair> loadSealKey(const std::string& config_dir);

/// Takes an inbound automation event: true for an `inbound_event`, false for
/// any other envelope. A sealed event is opened with seal (its event id as
/// additional data, kMaxInboundPlain as the limit); one that cannot be
/// opened, or any sealed event without a key, is dropped with the warning
/// "held event can't be decrypted; dropping". The event is then dropped
/// (logged at debug) while this agent has no automations engine.
bool dispatchInbound(const v1::Envelope& env, const base::Logger& log, const sealbox::KeyPair* seal = nullptr);

/// The signalling client's handler: a notify titled "__login_code__" is
/// logged as "login_code" (info) with code = its body and goes no further
/// (the desktop application reads the code from that line); inbound events
/// go to dispatchInbound with the seal key (null when the daemon has none);
/// everything else to the peer slot, and is logged at debug and dropped
/// while the slot is empty.
signal::Handler envelopeHandler(std::shared_ptr<const PeerSlot> peers, base::Logger log,
                                std::shared_ptr<const sealbox::KeyPair> seal = nullptr);

/// The telemetry uploader's websocket sender: one batch through the
/// client's SendTelemetry, its acknowledgement as status, body and
/// retry-after seconds.
telemetry::WSSender telemetrySender(std::shared_ptr<signal::Client> client);

/// The signalling client as the peer layer sends through it.
std::shared_ptr<peer::Sender> peerSender(std::shared_ptr<signal::Client> client);

/// The pinned-key store as the peer layer checks signatures with it.
std::shared_ptr<peer::KeyResolver> peerKeys(std::shared_ptr<keys::PinnedResolver> store);

}  // namespace quenlor::cmd
