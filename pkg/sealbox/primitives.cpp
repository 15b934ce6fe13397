#include "pkg/sealbox/primitives.h"

#include "pkg/base/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace quenlor::sealbox::internal {
namespace {

const unsigned char* U8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    Wipe(s_);
    s_ = std::move(o.s_);
  }
  return *this;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(U8(out), static_cast<int>(n)) != 1) return base::Fail("sealbox: random source failed");
  return out;
}

base::Result<std::string> Digest(const char* name, std::initializer_list<std::string_view> parts, size_t out_len) {
  return Digest(name, std::span<const std::string_view>(parts.begin(), parts.size()), out_len);
}

base::Result<std::string> Digest(const char* name, std::span<const std::string_view> parts, size_t out_len) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = EVP_get_digestbyname(name);
  bool ok = ctx && md && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  const bool xof = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0;
  std::string out(xof ? out_len : static_cast<size_t>(md ? EVP_MD_get_size(md) : 0), '\0');
  ok = ok && (xof ? EVP_DigestFinalXOF(ctx.get(), U8(out), out.size()) == 1
                  : EVP_DigestFinal_ex(ctx.get(), U8(out), nullptr) == 1);
  if (!ok) {
    Wipe(out);
    return base::Fail(std::string("sealbox: digest ") + name + " failed");
  }
  return out;
}

base::Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  return base::HmacSha256(key, data);
}

base::Result<std::string> X25519Public(std::string_view priv) {
  if (priv.size() != kX25519KeySize) return base::Fail("sealbox: X25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(priv), priv.size()));
  std::string pub(kX25519KeySize, '\0');
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), U8(pub), &len) != 1 || len != kX25519KeySize)
    return base::Fail("sealbox: X25519 public key failed");
  return pub;
}

base::Result<std::string> X25519(std::string_view priv, std::string_view peer_pub) {
  if (priv.size() != kX25519KeySize) return base::Fail("sealbox: X25519 private key must be 32 bytes");
  if (peer_pub.size() != kX25519KeySize) return base::Fail("sealbox: X25519 public key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(priv), priv.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(peer_pub), peer_pub.size()));
  if (!key || !peer) return base::Fail("sealbox: X25519 key failed");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(kX25519KeySize, '\0');
  size_t len = out.size();
  // OpenSSL itself refuses an all-zero result (a peer key of small order).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), U8(out), &len) != 1 || len != kX25519KeySize) {
    Wipe(out);
    return base::Fail("sealbox: X25519 with an invalid public key");
  }
  return out;
}

namespace {

const EVP_CIPHER* Cipher(Aead aead) {
  return aead == Aead::kAes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

base::Result<std::string> AeadRun(bool seal, Aead aead, std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view in) {
  if (key.size() != 32) return base::Fail("sealbox: AEAD key must be 32 bytes");
  if (nonce.size() != kAeadNonceSize) return base::Fail("sealbox: AEAD nonce must be 12 bytes");
  if (!seal && in.size() < kAeadTagSize) return base::Fail("message authentication failed");
  if (in.size() > (size_t{1} << 30)) return base::Fail("sealbox: AEAD input too long");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string_view body = seal ? in : in.substr(0, in.size() - kAeadTagSize);
  std::string out(body.size() + (seal ? kAeadTagSize : 0), '\0');
  int len = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), Cipher(aead), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, U8(key), U8(nonce), -1) == 1;
  if (ok && !aad.empty()) ok = EVP_CipherUpdate(ctx.get(), nullptr, &len, U8(aad), static_cast<int>(aad.size())) == 1;
  if (ok && !body.empty()) ok = EVP_CipherUpdate(ctx.get(), U8(out), &len, U8(body), static_cast<int>(body.size())) == 1;
  if (!ok) {
    Wipe(out);
    return base::Fail("sealbox: AEAD failed");
  }
  if (seal) {
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx.get(), U8(out) + body.size(), &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, U8(out) + body.size()) != 1) {
      Wipe(out);
      return base::Fail("sealbox: AEAD failed");
    }
    return out;
  }
  std::string tag(in.substr(body.size()));
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), U8(out) + body.size(), &fin) != 1) {
    Wipe(out);
    return base::Fail("message authentication failed");
  }
  return out;
}

}  // namespace

base::Result<std::string> AeadSeal(Aead aead, std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view plaintext) {
  return AeadRun(true, aead, key, nonce, aad, plaintext);
}

base::Result<std::string> AeadOpen(Aead aead, std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view ciphertext) {
  return AeadRun(false, aead, key, nonce, aad, ciphertext);
}

}  // namespace quenlor::sealbox::internal
