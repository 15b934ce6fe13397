// Package identity: the computer's device identity, one Ed25519 key pair
// kept in identity.key, and the signatures that bind a peer session's DTLS
// fingerprint to the devices at its two ends. The key file holds the 32-byte
// seed in a PEM block of its own label; the public half is derived on load.
// Ed25519 comes from OpenSSL's EVP interface. Depends only on base.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace quenlor::identity {

/// The PEM type label of identity.key (and of the saved registration keys).
inline constexpr std::string_view kPEMLabel = "QUENLOR ED25519 PRIVATE KEY";

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kNonceSize = 16;
/// How far a signed timestamp may lie from the checker's clock, either way.
inline constexpr std::chrono::seconds kSignatureWindow{60};

/// One Ed25519 key pair. Immutable once made; copies share the prepared key,
/// and every member may be used from any number of threads at once.
class Identity {
 public:
  /// An empty identity; only assignment and valid() make sense on it.
  Identity() = default;

  /// The identity of a 32-byte seed (the RFC 8032 private key).
  static base::Result<Identity> FromSeed(std::string_view seed);

  bool valid() const { return key_ != nullptr; }
  /// The 64-byte private key: the seed followed by the public key.
  const std::array<uint8_t, kPrivateKeySize>& Private() const { return private_; }
  /// The 32-byte seed (first half of Private()).
  std::string Seed() const;
  /// A fresh copy of the 32-byte public key (second half of Private()).
  std::string Public() const;

  /// The 64-byte Ed25519 signature over the session signing payload.
  base::Result<std::string> SignFingerprint(std::string_view fingerprint, std::string_view session_id,
                                            std::string_view nonce, int64_t unix_time) const;

 private:
  std::array<uint8_t, kPrivateKeySize> private_{};
  std::shared_ptr<::evp_pkey_st> key_;
};

/// A new identity from the system's cryptographic random source.
base::Result<Identity> Generate();

/// The identity stored at path; a new one, saved there, when the file does
/// not exist. A file that exists but is not a valid identity is an error and
/// is never replaced.
base::Result<Identity> LoadOrCreate(const std::string& path);

/// Loads the identity at path; a missing file is an error of kind kNotFound.
base::Result<Identity> Load(const std::string& path);

/// Writes the identity's seed to path: folder created 0700 when missing, a
/// temporary ".identity-*" file (0600) in the same folder renamed over path.
/// On failure no temporary file stays and the old file is unchanged.
base::Status Save(const std::string& path, const Identity& id);

/// Checks a session signature: the time must lie within ±60 s of now, and the
/// signature must verify with the 32-byte public key over the same payload.
base::Status VerifyFingerprint(std::string_view public_key, std::string_view fingerprint,
                               std::string_view session_id, std::string_view nonce, int64_t unix_time,
                               std::string_view signature, std::chrono::system_clock::time_point now);

/// The value of the first "a=fingerprint:<hash> <value>" line of an SDP, lower-cased.
base::Result<std::string> ExtractFingerprint(std::string_view sdp);

/// 16 random bytes.
base::Result<std::string> NewNonce();

/// The bytes that SignFingerprint signs: length-prefixed (4-byte big-endian)
/// lower-cased fingerprint, session id and nonce, then the time as 8 bytes
/// big-endian two's complement. Exposed for tests and cross-checks.
std::string SigningPayload(std::string_view fingerprint, std::string_view session_id, std::string_view nonce,
                           int64_t unix_time);

}  // namespace quenlor::identity
