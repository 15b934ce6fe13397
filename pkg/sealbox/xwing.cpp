#include "pkg/sealbox/xwing.h"

#include "pkg/sealbox/mlkem768.h"

namespace quenlor::sealbox {
namespace {

using internal::SecretString;

constexpr std::string_view kLabel = "\\.//^\\";  // 0x5c 0x2e 0x2f 0x2f 0x5e 0x5c
static_assert(kLabel.size() == 6);
static_assert(kMLKEM768EncapsKeySize + internal::kX25519KeySize == kXWingPublicKeySize);
static_assert(kMLKEM768CiphertextSize + internal::kX25519KeySize == kXWingCiphertextSize);

base::Result<std::string> Combine(std::string_view ss_m, std::string_view ss_x, std::string_view ct_x,
                                  std::string_view pk_x) {
  return internal::Digest("SHA3-256", {ss_m, ss_x, ct_x, pk_x, kLabel});
}

}  // namespace

base::Result<XWingKey> XWingKey::FromSeed(std::string_view seed) {
  if (seed.size() != kXWingPrivateKeySize)
    return base::Fail("hybrid KEM: private key must be 32 bytes, got " + std::to_string(seed.size()));
  auto expanded = internal::Digest("SHAKE256", {seed}, 96);
  if (!expanded) return std::unexpected(expanded.error());
  SecretString ex(std::move(*expanded));
  auto mlkem = KeyGen(ex.view().substr(0, 32), ex.view().substr(32, 32));
  if (!mlkem) return std::unexpected(mlkem.error());
  XWingKey key;
  key.mlkem_dk_ = SecretString(std::move(mlkem->dk));
  key.x25519_sk_ = SecretString(std::string(ex.view().substr(64, 32)));
  auto pk_x = internal::X25519Public(key.x25519_sk_.view());
  if (!pk_x) return std::unexpected(pk_x.error());
  key.public_key_.reserve(kXWingPublicKeySize);
  key.public_key_ = mlkem->ek + *pk_x;
  return key;
}

base::Result<std::string> XWingKey::Decaps(std::string_view ciphertext) const {
  if (ciphertext.size() != kXWingCiphertextSize)
    return base::Fail("hybrid KEM: ciphertext must be 1120 bytes, got " + std::to_string(ciphertext.size()));
  const std::string_view ct_m = ciphertext.substr(0, kMLKEM768CiphertextSize);
  const std::string_view ct_x = ciphertext.substr(kMLKEM768CiphertextSize);
  auto ss_m = sealbox::Decaps(mlkem_dk_.view(), ct_m);
  if (!ss_m) return std::unexpected(ss_m.error());
  SecretString sm(std::move(*ss_m));
  auto ss_x = internal::X25519(x25519_sk_.view(), ct_x);
  if (!ss_x) return std::unexpected(ss_x.error());
  SecretString sx(std::move(*ss_x));
  return Combine(sm.view(), sx.view(), ct_x, std::string_view(public_key_).substr(kMLKEM768EncapsKeySize));
}

base::Result<XWingEncapsulation> XWingEncaps(std::string_view public_key, std::string_view randomness) {
  if (public_key.size() != kXWingPublicKeySize)
    return base::Fail("hybrid KEM: public key must be 1216 bytes, got " + std::to_string(public_key.size()));
  SecretString rand;
  if (randomness.empty()) {
    auto r = internal::RandomBytes(kXWingEncapsRandomSize);
    if (!r) return std::unexpected(r.error());
    rand = SecretString(std::move(*r));
  } else if (randomness.size() == kXWingEncapsRandomSize) {
    rand = SecretString(std::string(randomness));
  } else {
    return base::Fail("hybrid KEM: encapsulation randomness must be 64 bytes");
  }
  const std::string_view pk_m = public_key.substr(0, kMLKEM768EncapsKeySize);
  const std::string_view pk_x = public_key.substr(kMLKEM768EncapsKeySize);
  auto ek_x = rand.view().substr(32, 32);
  auto ct_x = internal::X25519Public(ek_x);
  if (!ct_x) return std::unexpected(ct_x.error());
  auto ss_x = internal::X25519(ek_x, pk_x);
  if (!ss_x) return std::unexpected(ss_x.error());
  SecretString sx(std::move(*ss_x));
  auto m = Encaps(pk_m, rand.view().substr(0, 32));
  if (!m) return std::unexpected(m.error());
  SecretString sm(std::move(m->shared_key));
  auto ss = Combine(sm.view(), sx.view(), *ct_x, pk_x);
  if (!ss) return std::unexpected(ss.error());
  XWingEncapsulation out;
  out.shared_key = SecretString(std::move(*ss));
  out.ciphertext.reserve(kXWingCiphertextSize);
  out.ciphertext = m->ciphertext + *ct_x;
  return out;
}

}  // namespace quenlor::sealbox
