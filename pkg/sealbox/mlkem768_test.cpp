#include "pkg/sealbox/mlkem768.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/sealbox/primitives.h"

namespace quenlor::sealbox {
namespace {

std::string Digest(const char* name, std::string_view data, size_t len) {
  return internal::Digest(name, {data}, len).value();
}

// The implicit-rejection key J(z || c); z is the last 32 bytes of dk.
std::string RejectionKey(std::string_view dk, std::string_view ct) {
  return Digest("SHAKE256", std::string(dk.substr(dk.size() - 32)) + std::string(ct), 32);
}

// Vectors made by an independent implementation (testdata/gen_mlkem_vectors.mjs).
TEST(MLKEM768, KnownAnswers) {
  std::ifstream in(QUENLOR_SEALBOX_TESTDATA "/mlkem768_vectors.json");
  ASSERT_TRUE(in) << "missing test vectors";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::ParseJSON(text.str());
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& vectors = (*doc)["vectors"];
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["d"].get<std::string>());
    auto kp = KeyGen(base::HexDecode(v["d"].get<std::string>()).value(), base::HexDecode(v["z"].get<std::string>()).value());
    ASSERT_TRUE(kp) << kp.error().message();
    auto enc = Encaps(kp->ek, base::HexDecode(v["m"].get<std::string>()).value());
    ASSERT_TRUE(enc) << enc.error().message();
    if (v.contains("ek")) {
      EXPECT_EQ(base::HexEncode(kp->ek), v["ek"].get<std::string>());
      EXPECT_EQ(base::HexEncode(kp->dk), v["dk"].get<std::string>());
      EXPECT_EQ(base::HexEncode(enc->ciphertext), v["ct"].get<std::string>());
    } else {
      EXPECT_EQ(base::HexEncode(Digest("SHA3-256", kp->ek, 32)), v["ek_sha3"].get<std::string>());
      EXPECT_EQ(base::HexEncode(Digest("SHA3-256", kp->dk, 32)), v["dk_sha3"].get<std::string>());
      EXPECT_EQ(base::HexEncode(Digest("SHA3-256", enc->ciphertext, 32)), v["ct_sha3"].get<std::string>());
    }
    EXPECT_EQ(base::HexEncode(enc->shared_key), v["key"].get<std::string>());
    auto key = Decaps(kp->dk, enc->ciphertext);
    ASSERT_TRUE(key);
    EXPECT_EQ(base::HexEncode(*key), v["key"].get<std::string>());
    std::string bad = enc->ciphertext;
    bad[0] ^= 1;
    auto rejected = Decaps(kp->dk, bad);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(base::HexEncode(*rejected), v["reject_key"].get<std::string>());
  }
}

TEST(MLKEM768, RandomRoundTrips) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto kp = KeyGen();
    ASSERT_TRUE(kp);
    ASSERT_EQ(kp->ek.size(), kMLKEM768EncapsKeySize);
    ASSERT_EQ(kp->dk.size(), kMLKEM768DecapsKeySize);
    auto enc = Encaps(kp->ek);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->ciphertext.size(), kMLKEM768CiphertextSize);
    auto key = Decaps(kp->dk, enc->ciphertext);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, enc->shared_key);
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 8u);
}

// A tampered ciphertext anywhere (first, middle, last byte; the u and v
// parts) is not an error but yields J(z || c'), unrelated to the real key.
TEST(MLKEM768, FlippedBitGivesImplicitRejectionKey) {
  auto kp = KeyGen();
  ASSERT_TRUE(kp);
  auto enc = Encaps(kp->ek);
  ASSERT_TRUE(enc);
  for (size_t bit : {size_t{0}, size_t{7}, size_t{960 * 8 - 1}, size_t{960 * 8}, size_t{1088 * 8 - 1}}) {
    SCOPED_TRACE(bit);
    std::string bad = enc->ciphertext;
    bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    auto key = Decaps(kp->dk, bad);
    ASSERT_TRUE(key);
    EXPECT_NE(*key, enc->shared_key);
    EXPECT_EQ(*key, RejectionKey(kp->dk, bad));
  }
}

// Sets the 12-bit coefficient idx of the key's vector.
void SetCoefficient(std::string& ek, size_t idx, uint16_t value) {
  size_t at = idx / 2 * 3;
  if (idx % 2 == 0) {
    ek[at] = static_cast<char>(value & 0xff);
    ek[at + 1] = static_cast<char>((ek[at + 1] & 0xf0) | (value >> 8));
  } else {
    ek[at + 1] = static_cast<char>((ek[at + 1] & 0x0f) | ((value & 0x0f) << 4));
    ek[at + 2] = static_cast<char>(value >> 4);
  }
}

TEST(MLKEM768, EncapsulationKeyModulusCheck) {
  auto kp = KeyGen();
  ASSERT_TRUE(kp);
  struct Case { size_t idx; uint16_t value; bool ok; };
  for (auto c : {Case{0, 3328, true}, Case{0, 3329, false}, Case{1, 4095, false}, Case{767, 3329, false},
                 Case{767, 3328, true}, Case{400, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.idx << "=" << c.value);
    std::string ek = kp->ek;
    SetCoefficient(ek, c.idx, c.value);
    EXPECT_EQ(Encaps(ek).has_value(), c.ok);
  }
}

TEST(MLKEM768, WrongLengthsRefused) {
  auto kp = KeyGen();
  ASSERT_TRUE(kp);
  auto enc = Encaps(kp->ek);
  ASSERT_TRUE(enc);
  std::string s32(32, 'x');
  EXPECT_FALSE(KeyGen(std::string(31, 'x'), s32));
  EXPECT_FALSE(KeyGen(s32, std::string(33, 'x')));
  EXPECT_FALSE(Encaps(kp->ek.substr(1)));
  EXPECT_FALSE(Encaps(kp->ek + "x"));
  EXPECT_FALSE(Encaps(kp->ek, std::string(31, 'x')));
  EXPECT_FALSE(Decaps(kp->dk.substr(1), enc->ciphertext));
  EXPECT_FALSE(Decaps(kp->dk + "x", enc->ciphertext));
  EXPECT_FALSE(Decaps(kp->dk, enc->ciphertext.substr(1)));
  EXPECT_FALSE(Decaps(kp->dk, enc->ciphertext + "x"));
  EXPECT_FALSE(Decaps(kp->dk, ""));
}

// A decapsulation key whose embedded public key no longer matches its
// stored digest is refused rather than used.
TEST(MLKEM768, InconsistentDecapsulationKeyRefused) {
  auto kp = KeyGen();
  ASSERT_TRUE(kp);
  auto enc = Encaps(kp->ek);
  ASSERT_TRUE(enc);
  std::string dk = kp->dk;
  dk[1152 + 10] ^= 1;
  EXPECT_FALSE(Decaps(dk, enc->ciphertext));
}

}  // namespace
}  // namespace quenlor::sealbox
