// Offer and answer authentication. Every offer and answer of a peer session
// carries an Ed25519 signature of the sending device over its DTLS
// fingerprint, the session id, a nonce and a Unix timestamp. Before a
// session may come up the agent checks that the sender is the device it
// names, that the signature covers this session and the certificate in the
// SDP, and that the message is fresh (±60 s of the service-corrected clock)
// and not replayed (nonces are remembered for 120 s); it signs its own
// offers and answers the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/peer/deps.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/identity/identity.h"

namespace quenlor::v1 {
class Offer;
class Answer;
}  // namespace quenlor::v1

namespace quenlor::peer {

/// A clock: the service-corrected one for timestamps, the local one for the
/// nonce memory.
using TimeSource = std::function<std::chrono::system_clock::time_point()>;

/// How long a nonce is remembered.
inline constexpr std::chrono::seconds kNonceMemory{120};

/// The text of the refusal when the sender's key cannot be had.
inline constexpr std::string_view kNoPeerKeyText =
    "couldn't check this device's identity key with the Quenlor server; try again in a moment";
/// The error of an offer or answer whose sender's key cannot be had.
base::Error errNoPeerKey();

/// A key resolver that knows no key: every offer is refused with errNoPeerKey.
std::shared_ptr<KeyResolver> noKeys();

/// What goes into an offer or answer of ours.
struct OwnSignature {
  std::string fingerprint_sig;  ///< 64 bytes
  std::string nonce;            ///< 16 bytes
  int64_t ts_unix = 0;          ///< the corrected clock, whole seconds
};

/// The checks and signatures of one agent. Thread-safe: the nonce memory is
/// under a lock of its own, held only for its pruning walk and lookup; key
/// lookups and signature checks run without it.
class Auth {
 public:
  /// keys: the pinned-key store (noKeys() when null). now: the corrected
  /// clock (netclock's when null). local: the uncorrected clock of the nonce
  /// memory (the system clock when null).
  Auth(identity::Identity id, std::shared_ptr<KeyResolver> keys, base::Logger log, TimeSource now = nullptr,
       TimeSource local = nullptr);

  /// Signs our own SDP for the session: "own SDP: <why>" when it has no
  /// fingerprint; a nonce failure is given unwrapped.
  base::Result<OwnSignature> sign(std::string_view sdp, std::string_view session_id) const;

  /// Checks an offer. A failed signature is checked once more against a
  /// freshly fetched key (the device may have rotated it). Its nonce is
  /// remembered only once it has passed, so that a forged offer cannot use
  /// up the nonce of a genuine one.
  base::Status verifyOffer(const v1::Offer& offer);
  /// Checks an answer to our offer to the device `dialled`: the same checks
  /// against the pinned key only, and the answer must come from that device.
  base::Status verifyAnswer(const v1::Answer& answer, std::string_view dialled);

  /// Prunes the memory and notes the nonce; true when it was already there
  /// (a replay), and then it is not noted again.
  bool noteNonce(std::string_view nonce);
  /// Prunes the memory; true when the nonce is in it.
  bool nonceSeen(std::string_view nonce);
  /// Nonces remembered now.
  size_t nonceCount();

  /// The corrected time.
  std::chrono::system_clock::time_point now() const { return now_(); }

 private:
  struct Signed;
  base::Status verify(const Signed& s, bool refresh);
  void pruneLocked(std::chrono::system_clock::time_point local);

  const identity::Identity id_;
  const std::shared_ptr<KeyResolver> keys_;
  const base::Logger log_;
  const TimeSource now_;
  const TimeSource local_;

  std::mutex mu_;  // guards seen_
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> seen_;
};

}  // namespace quenlor::peer
