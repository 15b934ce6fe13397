// ML-KEM-768, the lattice key encapsulation mechanism of FIPS 203, as the
// post-quantum half of the sealed box's key wrap. Keys, ciphertexts and
// shared keys are byte strings in the standard's encodings.
//
// Everything that touches secrets (the decapsulation key, the message, the
// noise) runs in constant time: no branch or table index depends on them,
// and decapsulation compares and selects the re-encrypted ciphertext with
// masks, so a tampered ciphertext yields the implicit-rejection key without
// revealing that it was rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::sealbox {

inline constexpr size_t kMLKEM768SeedSize = 32;            // each of d, z and m
inline constexpr size_t kMLKEM768EncapsKeySize = 1184;
inline constexpr size_t kMLKEM768DecapsKeySize = 2400;
inline constexpr size_t kMLKEM768CiphertextSize = 1088;
inline constexpr size_t kMLKEM768SharedKeySize = 32;

struct MLKEM768KeyPair {
  std::string ek;  // encapsulation (public) key
  std::string dk;  // decapsulation (private) key
};

struct MLKEM768Encapsulation {
  std::string shared_key;
  std::string ciphertext;
};

/// The deterministic key generation from the two 32-byte seeds d and z.
base::Result<MLKEM768KeyPair> KeyGen(std::string_view d, std::string_view z);
/// A new key pair from the system's secure random source.
base::Result<MLKEM768KeyPair> KeyGen();

/// The deterministic encapsulation with the 32-byte message m. Refuses an
/// encapsulation key of the wrong size or with a coefficient not below q.
base::Result<MLKEM768Encapsulation> Encaps(std::string_view ek, std::string_view m);
/// Encapsulation with a random message.
base::Result<MLKEM768Encapsulation> Encaps(std::string_view ek);

/// The shared key of a ciphertext. Only malformed inputs are errors (wrong
/// sizes, a decapsulation key whose embedded hash does not match its public
/// part); a ciphertext that does not decrypt consistently gives the
/// implicit-rejection key, never an error.
base::Result<std::string> Decaps(std::string_view dk, std::string_view ct);

}  // namespace quenlor::sealbox
