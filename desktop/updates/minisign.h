// Minisign signatures, checked with libsodium: the public key (the base64
// text of a public-key file, or the file's text), the signature (the base64
// text of a .minisig file, or its text), and the check of a file against
// both, read in pieces so that a large package is never held whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::desktop::updates {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  /// "Ed" (the file signed as it is) or "ED" (its BLAKE2b-512 digest signed).
  bool prehashed = true;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  /// The trusted comment, and the global signature over the signature and it.
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

/// Reads a public key; the errors say what is wrong with it.
base::Result<PublicKey> ParsePublicKey(std::string_view text);
/// Reads a signature; the errors say what is wrong with it.
base::Result<Signature> ParseSignature(std::string_view text);

/// Checks the file at path against the signature and the key: the key ids
/// agree, the signature of the file's bytes (or their digest) holds, and the
/// global signature holds. Fails with "The signature verification failed"
/// when a signature does not hold, and with the system's text when the file
/// can't be read.
base::Status VerifyFile(const PublicKey &key, const Signature &sig,
                        const std::string &path);

} // namespace quenlor::desktop::updates
