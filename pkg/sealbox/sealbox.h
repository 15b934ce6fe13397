// Package sealbox: small envelopes ("QNS1" boxes) that only the holders of
// the recipients' private keys can open. The content is compressed with raw
// DEFLATE and encrypted once with AES-256-GCM under a fresh content key;
// that key is wrapped for each recipient with HPKE (base mode, X-Wing hybrid
// KEM, HKDF-SHA256, ChaCha20-Poly1305). Depends on base, OpenSSL and zlib.
//
// Layout, integers big-endian:
//   "QNS1" | count (1 byte, 1..32) |
//   count x [ key id (8) | wrap length (2) | wrap ] |
//   nonce (12) | AES-256-GCM ciphertext with its 16-byte tag
// The key id is the first 8 bytes of SHA-256 over the recipient's public key.
// Every wrap uses the HPKE info kInfoLabel || 0x00 || additional data and
// empty HPKE additional data; AES-GCM authenticates the additional data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::sealbox {

/// The fixed 33-character label in front of every wrap's HPKE info. The
/// sealing side must use the same text.
inline constexpr std::string_view kInfoLabel = "quenlor held automation events v1";
static_assert(kInfoLabel.size() == 33);

inline constexpr size_t kPrivateKeySize = 32;
inline constexpr size_t kPublicKeySize = 1216;
inline constexpr size_t kMaxRecipients = 32;

/// Error kinds (base::Error::Is).
inline constexpr std::string_view kErrMalformed = "sealbox_malformed";
inline constexpr std::string_view kErrNotForKey = "sealbox_not_for_key";
inline constexpr std::string_view kErrTooLarge = "sealbox_too_large";

/// A key pair. The private key (the 32-byte seed of the hybrid KEM) is wiped
/// when the pair goes away.
struct KeyPair {
  std::string private_key;
  std::string public_key;
  KeyPair() = default;
  KeyPair(KeyPair&&) = default;
  KeyPair& operator=(KeyPair&&) = default;
  ~KeyPair();
};

/// A new key pair from the system's secure random source.
base::Result<KeyPair> GenerateKey();

/// The public key of a private key; fails unless it is a valid private key.
base::Result<std::string> PublicKey(std::string_view private_key);

/// Opens an envelope sealed to the key's public key with the same additional
/// data. content_limit bounds the decompressed content: one byte more fails
/// with kErrTooLarge, and decompression stops there. Errors:
/// "sealbox: bad private key: ...", "sealbox: malformed envelope",
/// "sealbox: not sealed to this key", "sealbox: unwrap: ...",
/// "sealbox: bad content key", "sealbox: decrypt: ...",
/// "sealbox: inflate: ...", "sealbox: payload too large".
base::Result<std::string> Open(std::string_view private_key, std::string_view additional_data,
                               std::string_view envelope, size_t content_limit);

/// Seals content to 1..32 recipients. The agent itself never seals (the
/// maker's service does); this is the counterpart that tests, fuzz seeds,
/// benchmarks and the service stand-in use.
base::Result<std::string> Seal(const std::vector<std::string>& recipient_public_keys,
                               std::string_view additional_data, std::string_view content);

/// The 8-byte key id of a public key.
std::string KeyID(std::string_view public_key);

}  // namespace quenlor::sealbox
