// The few standard primitives that the sealed box is built from, each a
// thin wrapper over OpenSSL's EVP interfaces: hashes and SHAKE, HMAC-SHA256,
// X25519, the two AEADs and the secure random source. Internal to the
// package; the other files of sealbox use these and nothing else of OpenSSL.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::sealbox::internal {

/// Overwrites a string's bytes in a way the compiler cannot drop.
void Wipe(std::string& s);

/// A string that is wiped when it goes away; holds keys and shared secrets.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) {}
  SecretString& operator=(SecretString&& o) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { Wipe(s_); }
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }
  std::string_view view() const { return s_; }

 private:
  std::string s_;
};

base::Result<std::string> RandomBytes(size_t n);

/// The digest of the concatenated parts. name is an OpenSSL digest name
/// ("SHA256", "SHA3-256"); for the XOFs "SHAKE128" and "SHAKE256" out_len
/// bytes are drawn (OpenSSL 3.0 cannot squeeze an XOF bit by bit, so the
/// caller asks for the whole length at once).
base::Result<std::string> Digest(const char* name, std::span<const std::string_view> parts, size_t out_len = 0);
base::Result<std::string> Digest(const char* name, std::initializer_list<std::string_view> parts,
                                 size_t out_len = 0);

base::Result<std::string> HmacSha256(std::string_view key, std::string_view data);

inline constexpr size_t kX25519KeySize = 32;
/// The public key of a 32-byte X25519 private key.
base::Result<std::string> X25519Public(std::string_view priv);
/// The X25519 shared secret. A public key of small order (an all-zero
/// result) is an error.
base::Result<std::string> X25519(std::string_view priv, std::string_view peer_pub);

enum class Aead { kChaCha20Poly1305, kAes256Gcm };
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
/// Ciphertext with the 16-byte tag appended.
base::Result<std::string> AeadSeal(Aead aead, std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view plaintext);
/// Fails with "message authentication failed" when the tag does not match.
base::Result<std::string> AeadOpen(Aead aead, std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view ciphertext);

}  // namespace quenlor::sealbox::internal
