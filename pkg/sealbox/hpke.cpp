#include "pkg/sealbox/hpke.h"

namespace quenlor::sealbox {
namespace {

using internal::SecretString;

std::string I2OSP2(size_t v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

std::string KemSuiteID(HpkeKem kem) { return "KEM" + I2OSP2(static_cast<uint16_t>(kem)); }
std::string HpkeSuiteID(HpkeKem kem) {
  return "HPKE" + I2OSP2(static_cast<uint16_t>(kem)) + I2OSP2(kHpkeKdfHkdfSha256) + I2OSP2(kHpkeAeadChaCha20Poly1305);
}

constexpr std::string_view kVersion = "HPKE-v1";

base::Result<SecretString> LabeledExtract(std::string_view suite_id, std::string_view salt, std::string_view label,
                                          std::string_view ikm) {
  SecretString labeled(std::string(kVersion) + std::string(suite_id) + std::string(label) + std::string(ikm));
  auto prk = internal::HmacSha256(salt, labeled.view());
  if (!prk) return std::unexpected(prk.error());
  return SecretString(std::move(*prk));
}

// HKDF-Expand with the labeled info; L is at most 255 * 32.
base::Result<SecretString> LabeledExpand(std::string_view suite_id, std::string_view prk, std::string_view label,
                                         std::string_view info, size_t len) {
  const std::string labeled = I2OSP2(len) + std::string(kVersion) + std::string(suite_id) + std::string(label) +
                              std::string(info);
  SecretString out, t;
  for (unsigned char i = 1; out.str().size() < len; ++i) {
    SecretString block(t.str() + labeled + static_cast<char>(i));
    auto next = internal::HmacSha256(prk, block.view());
    if (!next) return std::unexpected(next.error());
    t = SecretString(std::move(*next));
    out.str() += t.str();
  }
  out.str().resize(len);
  return out;
}

struct Encapsulated {
  SecretString shared_secret;
  std::string enc;
};

// DHKEM's ExtractAndExpand.
base::Result<SecretString> DhkemSharedSecret(std::string_view dh, std::string_view kem_context) {
  const std::string suite = KemSuiteID(HpkeKem::kX25519HkdfSha256);
  auto prk = LabeledExtract(suite, "", "eae_prk", dh);
  if (!prk) return std::unexpected(prk.error());
  return LabeledExpand(suite, prk->view(), "shared_secret", kem_context, 32);
}

base::Result<Encapsulated> Encap(HpkeKem kem, std::string_view pk_r, std::string_view randomness) {
  Encapsulated out;
  if (kem == HpkeKem::kXWing) {
    auto e = XWingEncaps(pk_r, randomness);
    if (!e) return std::unexpected(e.error());
    out.shared_secret = std::move(e->shared_key);
    out.enc = std::move(e->ciphertext);
    return out;
  }
  if (pk_r.size() != internal::kX25519KeySize) return base::Fail("hpke: public key must be 32 bytes");
  auto sk_e = randomness.empty() ? internal::RandomBytes(32) : HpkeDeriveX25519PrivateKey(randomness);
  if (!sk_e) return std::unexpected(sk_e.error());
  SecretString ske(std::move(*sk_e));
  auto pk_e = internal::X25519Public(ske.view());
  if (!pk_e) return std::unexpected(pk_e.error());
  auto dh = internal::X25519(ske.view(), pk_r);
  if (!dh) return std::unexpected(dh.error());
  SecretString d(std::move(*dh));
  auto ss = DhkemSharedSecret(d.view(), *pk_e + std::string(pk_r));
  if (!ss) return std::unexpected(ss.error());
  out.shared_secret = std::move(*ss);
  out.enc = std::move(*pk_e);
  return out;
}

base::Result<SecretString> DecapX25519(std::string_view sk_r, std::string_view enc) {
  auto pk_r = internal::X25519Public(sk_r);
  if (!pk_r) return std::unexpected(pk_r.error());
  auto dh = internal::X25519(sk_r, enc);
  if (!dh) return std::unexpected(dh.error());
  SecretString d(std::move(*dh));
  return DhkemSharedSecret(d.view(), std::string(enc) + *pk_r);
}

struct Context {
  SecretString key, base_nonce, exporter_secret;
};

// The base-mode key schedule (no PSK).
base::Result<Context> KeySchedule(HpkeKem kem, std::string_view shared_secret, std::string_view info) {
  const std::string suite = HpkeSuiteID(kem);
  auto psk_id_hash = LabeledExtract(suite, "", "psk_id_hash", "");
  auto info_hash = LabeledExtract(suite, "", "info_hash", info);
  if (!psk_id_hash) return std::unexpected(psk_id_hash.error());
  if (!info_hash) return std::unexpected(info_hash.error());
  const std::string context = std::string(1, '\0') + psk_id_hash->str() + info_hash->str();
  auto secret = LabeledExtract(suite, shared_secret, "secret", "");
  if (!secret) return std::unexpected(secret.error());
  auto key = LabeledExpand(suite, secret->view(), "key", context, 32);
  auto nonce = LabeledExpand(suite, secret->view(), "base_nonce", context, internal::kAeadNonceSize);
  auto exporter = LabeledExpand(suite, secret->view(), "exp", context, 32);
  if (!key) return std::unexpected(key.error());
  if (!nonce) return std::unexpected(nonce.error());
  if (!exporter) return std::unexpected(exporter.error());
  return Context{std::move(*key), std::move(*nonce), std::move(*exporter)};
}

base::Result<std::string> OpenWith(HpkeKem kem, std::string_view shared_secret, std::string_view info,
                                   std::string_view aad, std::string_view ct) {
  auto ctx = KeySchedule(kem, shared_secret, info);
  if (!ctx) return std::unexpected(ctx.error());
  auto pt = internal::AeadOpen(internal::Aead::kChaCha20Poly1305, ctx->key.view(), ctx->base_nonce.view(), aad, ct);
  if (!pt) return std::unexpected(pt.error().Wrap("hpke"));
  return pt;
}

}  // namespace

size_t HpkeEncSize(HpkeKem kem) {
  return kem == HpkeKem::kXWing ? kXWingCiphertextSize : internal::kX25519KeySize;
}

base::Result<std::string> HpkeDeriveX25519PrivateKey(std::string_view ikm) {
  const std::string suite = KemSuiteID(HpkeKem::kX25519HkdfSha256);
  auto prk = LabeledExtract(suite, "", "dkp_prk", ikm);
  if (!prk) return std::unexpected(prk.error());
  auto sk = LabeledExpand(suite, prk->view(), "sk", "", 32);
  if (!sk) return std::unexpected(sk.error());
  return std::string(sk->view());
}

base::Result<std::string> HpkeSealBase(HpkeKem kem, std::string_view recipient_public_key, std::string_view info,
                                       std::string_view aad, std::string_view plaintext, std::string_view randomness) {
  auto e = Encap(kem, recipient_public_key, randomness);
  if (!e) return std::unexpected(e.error().Wrap("hpke"));
  auto ctx = KeySchedule(kem, e->shared_secret.view(), info);
  if (!ctx) return std::unexpected(ctx.error());
  auto ct = internal::AeadSeal(internal::Aead::kChaCha20Poly1305, ctx->key.view(), ctx->base_nonce.view(), aad,
                               plaintext);
  if (!ct) return std::unexpected(ct.error());
  return e->enc + *ct;
}

base::Result<std::string> HpkeOpenBase(HpkeKem kem, std::string_view recipient_private_key, std::string_view info,
                                       std::string_view aad, std::string_view sealed) {
  if (kem == HpkeKem::kXWing) {
    auto key = XWingKey::FromSeed(recipient_private_key);
    if (!key) return std::unexpected(key.error().Wrap("hpke"));
    return HpkeOpenBase(*key, info, aad, sealed);
  }
  if (sealed.size() < internal::kX25519KeySize) return base::Fail("hpke: sealed message too short");
  auto ss = DecapX25519(recipient_private_key, sealed.substr(0, internal::kX25519KeySize));
  if (!ss) return std::unexpected(ss.error().Wrap("hpke"));
  return OpenWith(kem, ss->view(), info, aad, sealed.substr(internal::kX25519KeySize));
}

base::Result<std::string> HpkeReceiveExportBase(HpkeKem kem, std::string_view recipient_private_key,
                                                std::string_view enc, std::string_view info,
                                                std::string_view exporter_context, size_t length) {
  if (length > 255 * 32) return base::Fail("hpke: export length too large");
  if (enc.size() != HpkeEncSize(kem)) return base::Fail("hpke: encapsulated key has the wrong size");
  SecretString ss;
  if (kem == HpkeKem::kXWing) {
    auto key = XWingKey::FromSeed(recipient_private_key);
    if (!key) return std::unexpected(key.error().Wrap("hpke"));
    auto s = key->Decaps(enc);
    if (!s) return std::unexpected(s.error().Wrap("hpke"));
    ss = SecretString(std::move(*s));
  } else {
    auto s = DecapX25519(recipient_private_key, enc);
    if (!s) return std::unexpected(s.error().Wrap("hpke"));
    ss = std::move(*s);
  }
  auto ctx = KeySchedule(kem, ss.view(), info);
  if (!ctx) return std::unexpected(ctx.error());
  auto out = LabeledExpand(HpkeSuiteID(kem), ctx->exporter_secret.view(), "sec", exporter_context, length);
  if (!out) return std::unexpected(out.error());
  return std::string(out->view());
}

base::Result<std::string> HpkeOpenBase(const XWingKey& key, std::string_view info, std::string_view aad,
                                       std::string_view sealed) {
  if (sealed.size() < kXWingCiphertextSize) return base::Fail("hpke: sealed message too short");
  auto ss = key.Decaps(sealed.substr(0, kXWingCiphertextSize));
  if (!ss) return std::unexpected(ss.error().Wrap("hpke"));
  SecretString s(std::move(*ss));
  return OpenWith(HpkeKem::kXWing, s.view(), info, aad, sealed.substr(kXWingCiphertextSize));
}

}  // namespace quenlor::sealbox
