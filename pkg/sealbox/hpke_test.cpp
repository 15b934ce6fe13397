#include "pkg/sealbox/hpke.h"

#include <gtest/gtest.h>

#include "pkg/sealbox/primitives.h"
#include "pkg/sealbox/sealbox_test_util.h"

namespace quenlor::sealbox {
namespace {

// RFC 9180 A.2.1, carried in testdata and checked against hpke-js by the
// interoperability test.
TEST(Hpke, Rfc9180X25519ChaCha20Vector) {
  const auto v = testing::ReadTestJSON("hpke_rfc9180_a21.json");
  auto u = [&](const char* k) { return base::HexDecode(v[k].get<std::string>()).value(); };
  auto sk_e = HpkeDeriveX25519PrivateKey(u("ikmE"));
  ASSERT_TRUE(sk_e);
  EXPECT_EQ(base::HexEncode(*sk_e), v["skEm"]);
  EXPECT_EQ(base::HexEncode(internal::X25519Public(*sk_e).value()), v["pkEm"]);
  EXPECT_EQ(base::HexEncode(internal::X25519Public(u("skRm")).value()), v["pkRm"]);

  auto sealed = HpkeSealBase(HpkeKem::kX25519HkdfSha256, u("pkRm"), u("info"), u("aad"), u("pt"), u("ikmE"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(base::HexEncode(*sealed), v["enc"].get<std::string>() + v["ct"].get<std::string>());

  auto opened = HpkeOpenBase(HpkeKem::kX25519HkdfSha256, u("skRm"), u("info"), u("aad"), u("enc") + u("ct"));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, u("pt"));

  for (const auto& e : v["exports"]) {
    auto exported = HpkeReceiveExportBase(HpkeKem::kX25519HkdfSha256, u("skRm"), u("enc"), u("info"),
                                          base::HexDecode(e["context"].get<std::string>()).value(), e["length"].get<size_t>());
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(base::HexEncode(*exported), e["value"]);
  }
}

// Every input that the key schedule or the AEAD binds refuses a change.
TEST(Hpke, XWingRoundTripAndRefusals) {
  auto key = XWingKey::FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(key);
  auto sealed = HpkeSealBase(HpkeKem::kXWing, key->public_key(), "info", "aad", "secret");
  ASSERT_TRUE(sealed) << sealed.error().message();
  ASSERT_EQ(sealed->size(), kXWingCiphertextSize + 6 + 16);
  auto opened = HpkeOpenBase(*key, "info", "aad", *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "secret");

  auto other = XWingKey::FromSeed(std::string(32, '\x08'));
  ASSERT_TRUE(other);
  std::string flipped_enc = *sealed, flipped_ct = *sealed;
  flipped_enc[5] ^= 1;
  flipped_ct[sealed->size() - 1] ^= 1;
  struct Case { const char* name; const XWingKey* key; std::string info, aad, sealed; };
  for (const auto& c : {Case{"other key", &*other, "info", "aad", *sealed}, Case{"info", &*key, "infO", "aad", *sealed},
                        Case{"aad", &*key, "info", "aaD", *sealed}, Case{"enc", &*key, "info", "aad", flipped_enc},
                        Case{"ciphertext", &*key, "info", "aad", flipped_ct},
                        Case{"short", &*key, "info", "aad", sealed->substr(0, 1000)}}) {
    SCOPED_TRACE(c.name);
    auto r = HpkeOpenBase(*c.key, c.info, c.aad, c.sealed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("hpke: ")) << r.error().message();
  }
}

TEST(XWing, KeySizesAndDeterminism) {
  auto a = XWingKey::FromSeed(std::string(32, 'a'));
  auto b = XWingKey::FromSeed(std::string(32, 'a'));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key().size(), kXWingPublicKeySize);
  EXPECT_EQ(a->public_key(), b->public_key());
  for (size_t n : {0, 31, 33, 64}) EXPECT_FALSE(XWingKey::FromSeed(std::string(n, 'a'))) << n;
  auto e = XWingEncaps(a->public_key());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ciphertext.size(), kXWingCiphertextSize);
  EXPECT_EQ(a->Decaps(e->ciphertext).value(), e->shared_key.str());
  EXPECT_FALSE(XWingEncaps(a->public_key().substr(1)));
  EXPECT_FALSE(XWingEncaps(a->public_key(), std::string(63, 'r')));
  // An X25519 half of small order (the all-zero point) is refused.
  std::string ct = e->ciphertext;
  std::fill(ct.end() - 32, ct.end(), '\0');
  EXPECT_FALSE(a->Decaps(ct));
}

}  // namespace
}  // namespace quenlor::sealbox
