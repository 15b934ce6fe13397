// The hybrid KEM MLKEM768-X25519 of the sealed box: X-Wing as the Internet
// draft draft-connolly-cfrg-xwing-kem-06 defines it (the version that the
// npm package @hpke/hybridkem-x-wing implements and our tests check against).
//
//   private key  = a 32-byte seed
//   SHAKE256(seed, 96) = ML-KEM-768 d (32) || z (32) || X25519 secret (32)
//   public key   = ML-KEM-768 encapsulation key (1184) || X25519 public (32)
//   ciphertext   = ML-KEM-768 ciphertext (1088) || X25519 ephemeral public (32)
//   shared key   = SHA3-256(ssM || ssX || ctX || pkX || "\.//^\")
//
// Encapsulation draws 64 bytes: the ML-KEM message m, then the X25519
// ephemeral secret. Its HPKE KEM id is 0x647a.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/sealbox/primitives.h"

namespace quenlor::sealbox {

inline constexpr uint16_t kXWingKemID = 0x647a;
inline constexpr size_t kXWingPrivateKeySize = 32;
inline constexpr size_t kXWingPublicKeySize = 1216;
inline constexpr size_t kXWingCiphertextSize = 1120;
inline constexpr size_t kXWingSharedKeySize = 32;
inline constexpr size_t kXWingEncapsRandomSize = 64;

/// A private key expanded once from its seed: what decapsulation needs and
/// the public key. The secret parts are wiped when it goes away.
class XWingKey {
 public:
  /// Fails unless seed is exactly 32 bytes.
  static base::Result<XWingKey> FromSeed(std::string_view seed);

  const std::string& public_key() const { return public_key_; }
  /// The shared key of a 1120-byte ciphertext. A ciphertext that ML-KEM
  /// rejects gives a key unrelated to the sender's, not an error; an X25519
  /// half of small order is an error.
  base::Result<std::string> Decaps(std::string_view ciphertext) const;

 private:
  XWingKey() = default;
  internal::SecretString mlkem_dk_;
  internal::SecretString x25519_sk_;
  std::string public_key_;
};

struct XWingEncapsulation {
  internal::SecretString shared_key;
  std::string ciphertext;
};

/// Encapsulation to a 1216-byte public key. randomness is the 64 bytes
/// described above (for known-answer tests); empty draws them from the
/// secure random source.
base::Result<XWingEncapsulation> XWingEncaps(std::string_view public_key, std::string_view randomness = {});

}  // namespace quenlor::sealbox
