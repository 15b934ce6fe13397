#include "pkg/sealbox/sealbox.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "pkg/sealbox/hpke.h"
#include "pkg/sealbox/primitives.h"
#include "pkg/sealbox/xwing.h"

namespace quenlor::sealbox {
namespace {

using internal::SecretString;

constexpr std::string_view kMagic = "QNS1";
constexpr size_t kKeyIDSize = 8;
constexpr size_t kContentKeySize = 32;
static_assert(kPublicKeySize == kXWingPublicKeySize && kPrivateKeySize == kXWingPrivateKeySize);

base::Error Malformed() { return base::Error("sealbox: malformed envelope").WithKind(std::string(kErrMalformed)); }
base::Error NotForKey() { return base::Error("sealbox: not sealed to this key").WithKind(std::string(kErrNotForKey)); }
base::Error TooLarge() { return base::Error("sealbox: payload too large").WithKind(std::string(kErrTooLarge)); }

std::string Info(std::string_view additional_data) {
  std::string info(kInfoLabel);
  info += '\0';
  info += additional_data;
  return info;
}

// Raw DEFLATE, producing at most limit + 1 bytes so that a bomb costs no
// more than that; the caller tells "more than limit" by the size.
base::Result<std::string> Inflate(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return base::Fail("zlib initialisation failed");
  std::string out;
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;  // no limit at all must not wrap to 0
  out.resize(std::min<size_t>(cap, std::max<size_t>(in.size() * 4, 4096)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t fed = 0, produced = 0;
  int rc = Z_OK;
  while (true) {
    // zlib counts in 32-bit units; feed the input and room in slices.
    if (zs.avail_in == 0 && fed < in.size()) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - fed, 1u << 30));
      fed += zs.avail_in;
    }
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    const size_t room = std::min<size_t>(out.size() - produced, 1u << 30);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size() && zs.avail_out > 0) {
      inflateEnd(&zs);
      return base::Fail("unexpected end of compressed data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "corrupt compressed data";
      inflateEnd(&zs);
      return base::Fail(std::move(msg));
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

base::Result<std::string> Deflate(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail("sealbox: deflate: zlib initialisation failed");
  if (in.size() > (size_t{1} << 31)) {
    deflateEnd(&zs);
    return base::Fail("sealbox: content too large to seal");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("sealbox: deflate failed");
  return out;
}

uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

}  // namespace

KeyPair::~KeyPair() { internal::Wipe(private_key); }

std::string KeyID(std::string_view public_key) {
  auto d = internal::Digest("SHA256", {public_key});
  return d ? d->substr(0, kKeyIDSize) : std::string();
}

base::Result<KeyPair> GenerateKey() {
  auto seed = internal::RandomBytes(kPrivateKeySize);
  if (!seed) return std::unexpected(seed.error());
  KeyPair kp;
  kp.private_key = std::move(*seed);
  auto pub = PublicKey(kp.private_key);
  if (!pub) return std::unexpected(pub.error());
  kp.public_key = std::move(*pub);
  return kp;
}

base::Result<std::string> PublicKey(std::string_view private_key) {
  auto key = XWingKey::FromSeed(private_key);
  if (!key) return std::unexpected(key.error());
  return key->public_key();
}

base::Result<std::string> Open(std::string_view private_key, std::string_view additional_data,
                               std::string_view envelope, size_t content_limit) {
  // 1. The key and its id.
  auto key = XWingKey::FromSeed(private_key);
  if (!key) return std::unexpected(key.error().Wrap("sealbox: bad private key"));
  const std::string my_id = KeyID(key->public_key());

  // 2. Magic and recipient count.
  if (envelope.size() < kMagic.size() + 1 || envelope.substr(0, kMagic.size()) != kMagic)
    return std::unexpected(Malformed());
  const size_t count = static_cast<uint8_t>(envelope[kMagic.size()]);
  if (count == 0 || count > kMaxRecipients) return std::unexpected(Malformed());

  // 3. The recipient entries; the first one with our id is kept.
  size_t at = kMagic.size() + 1;
  std::string_view wrap;
  bool found = false;
  for (size_t i = 0; i < count; ++i) {
    if (envelope.size() - at < kKeyIDSize + 2) return std::unexpected(Malformed());
    const std::string_view id = envelope.substr(at, kKeyIDSize);
    const size_t len = Be16(envelope, at + kKeyIDSize);
    at += kKeyIDSize + 2;
    if (len > envelope.size() - at) return std::unexpected(Malformed());
    if (!found && CRYPTO_memcmp(id.data(), my_id.data(), kKeyIDSize) == 0) {
      wrap = envelope.substr(at, len);
      found = true;
    }
    at += len;
  }

  // 4. Addressed to us, and room for the nonce.
  if (!found) return std::unexpected(NotForKey());
  if (envelope.size() - at < internal::kAeadNonceSize) return std::unexpected(Malformed());

  // 5, 6. The content key.
  auto unwrapped = HpkeOpenBase(*key, Info(additional_data), "", wrap);
  if (!unwrapped) return std::unexpected(unwrapped.error().Wrap("sealbox: unwrap"));
  SecretString content_key(std::move(*unwrapped));
  if (content_key.view().size() != kContentKeySize) return base::Fail("sealbox: bad content key");

  // 7. The compressed content.
  const std::string_view nonce = envelope.substr(at, internal::kAeadNonceSize);
  const std::string_view ciphertext = envelope.substr(at + internal::kAeadNonceSize);
  auto compressed =
      internal::AeadOpen(internal::Aead::kAes256Gcm, content_key.view(), nonce, additional_data, ciphertext);
  if (!compressed) return std::unexpected(compressed.error().Wrap("sealbox: decrypt"));

  // 8. Decompression, bounded by the limit.
  auto content = Inflate(*compressed, content_limit);
  if (!content) return std::unexpected(content.error().Wrap("sealbox: inflate"));
  if (content->size() > content_limit) return std::unexpected(TooLarge());
  return content;
}

base::Result<std::string> Seal(const std::vector<std::string>& recipient_public_keys,
                               std::string_view additional_data, std::string_view content) {
  if (recipient_public_keys.empty() || recipient_public_keys.size() > kMaxRecipients)
    return base::Fail("sealbox: seal: 1 to 32 recipients, got " + std::to_string(recipient_public_keys.size()));
  auto ck = internal::RandomBytes(kContentKeySize);
  if (!ck) return std::unexpected(ck.error());
  SecretString content_key(std::move(*ck));
  std::string out(kMagic);
  out += static_cast<char>(recipient_public_keys.size());
  const std::string info = Info(additional_data);
  for (const auto& pub : recipient_public_keys) {
    if (pub.size() != kPublicKeySize) return base::Fail("sealbox: seal: a public key must be 1216 bytes");
    auto wrap = HpkeSealBase(HpkeKem::kXWing, pub, info, "", content_key.view());
    if (!wrap) return std::unexpected(wrap.error().Wrap("sealbox: seal"));
    out += KeyID(pub);
    out += static_cast<char>(wrap->size() >> 8);
    out += static_cast<char>(wrap->size() & 0xff);
    out += *wrap;
  }
  auto compressed = Deflate(content);
  if (!compressed) return std::unexpected(compressed.error());
  auto nonce = internal::RandomBytes(internal::kAeadNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = internal::AeadSeal(internal::Aead::kAes256Gcm, content_key.view(), *nonce, additional_data, *compressed);
  if (!ct) return std::unexpected(ct.error());
  out += *nonce;
  out += *ct;
  return out;
}

}  // namespace quenlor::sealbox
