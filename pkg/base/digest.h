// MD5, SHA-1 and SHA-256 digests and HMAC-SHA256 (OpenSSL's EVP interface underneath): checksums
// of transfers, fingerprints and content ids. Digests are raw bytes;
// HexEncode of hex.h gives their usual text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quenlor::base {

/// kMd5 is only for checksums a peer asks for (App Store Connect's
/// sourceFileChecksum), never for anything that must resist forgery.
enum class DigestKind { kSha1, kSha256, kMd5 };

/// The size of a digest in bytes: 20 for SHA-1, 32 for SHA-256, 16 for MD5.
size_t DigestSize(DigestKind kind);

/// A digest over data given in parts. OpenSSL only fails here when it is
/// out of memory, which is reported as std::bad_alloc like any allocation.
class Digester {
 public:
  explicit Digester(DigestKind kind);
  ~Digester();
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;

  void Add(std::string_view data);
  /// The digest of everything added; the digester then starts over.
  std::string Sum();

 private:
  struct Ctx;
  DigestKind kind_;
  std::unique_ptr<Ctx> ctx_;
};

std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Md5(std::string_view data);

/// HMAC-SHA256 of data under key: 32 raw bytes. Any key length, the empty
/// key included.
std::string HmacSha256(std::string_view key, std::string_view data);

}  // namespace quenlor::base
