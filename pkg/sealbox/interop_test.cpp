// The sealed box against independent implementations running under node
// (testsupport/node): @noble/post-quantum, @hpke/* and hpke-js.
#include <gtest/gtest.h>

#include "pkg/sealbox/hpke.h"
#include "pkg/sealbox/mlkem768.h"
#include "pkg/sealbox/sealbox.h"
#include "pkg/sealbox/sealbox_test_util.h"

namespace quenlor::sealbox {
namespace {

using testing::RunNode;

std::string Info(std::string_view ad) { return std::string(kInfoLabel) + '\0' + std::string(ad); }

TEST(Interop, MLKEM768BothWays) {
  // Keys made in node: encapsulate here, decapsulate there.
  auto theirs = RunNode("mlkem-keygen");
  ASSERT_TRUE(theirs.contains("ek"));
  auto enc = Encaps(base::HexDecode(theirs["ek"].get<std::string>()).value());
  ASSERT_TRUE(enc) << enc.error().message();
  auto dec = RunNode("mlkem-decaps", {{"dk", theirs["dk"]}, {"ct", base::HexEncode(enc->ciphertext)}});
  EXPECT_EQ(dec["key"], base::HexEncode(enc->shared_key));

  // Keys made here: encapsulate there, decapsulate here.
  auto ours = KeyGen();
  ASSERT_TRUE(ours);
  auto their_enc = RunNode("mlkem-encaps", {{"ek", base::HexEncode(ours->ek)}});
  ASSERT_TRUE(their_enc.contains("ct"));
  auto key = Decaps(ours->dk, base::HexDecode(their_enc["ct"].get<std::string>()).value());
  ASSERT_TRUE(key);
  EXPECT_EQ(base::HexEncode(*key), their_enc["key"]);
}

TEST(Interop, XWingKeysAndWrapsBothWays) {
  // Their key pair: our public key from their seed matches theirs, and a
  // wrap sealed here opens there.
  auto theirs = RunNode("xwing-keygen");
  ASSERT_TRUE(theirs.contains("sk"));
  const std::string their_sk = base::HexDecode(theirs["sk"].get<std::string>()).value();
  EXPECT_EQ(base::HexEncode(PublicKey(their_sk).value()), theirs["pk"]);
  const std::string info = Info("event-1");
  auto wrap = HpkeSealBase(HpkeKem::kXWing, base::HexDecode(theirs["pk"].get<std::string>()).value(), info, "", "content key here");
  ASSERT_TRUE(wrap);
  auto opened = RunNode("hpke-open", {{"sk", theirs["sk"]}, {"info", base::HexEncode(info)}, {"wrap", base::HexEncode(*wrap)}});
  EXPECT_EQ(opened["pt"], base::HexEncode("content key here"));

  // Our key pair: a wrap sealed there opens here.
  auto ours = GenerateKey();
  ASSERT_TRUE(ours);
  EXPECT_EQ(RunNode("xwing-public", {{"sk", base::HexEncode(ours->private_key)}})["pk"], base::HexEncode(ours->public_key));
  auto their_wrap = RunNode("hpke-seal", {{"pk", base::HexEncode(ours->public_key)}, {"info", base::HexEncode(info)}, {"pt", base::HexEncode("k")}});
  ASSERT_TRUE(their_wrap.contains("wrap"));
  auto mine = HpkeOpenBase(HpkeKem::kXWing, ours->private_key, info, "", base::HexDecode(their_wrap["wrap"].get<std::string>()).value());
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, "k");

  // With the same 64 bytes of encapsulation randomness both sides produce
  // the same wrap byte for byte: the KEM, combiner and key schedule agree.
  std::string ekm;
  for (int i = 0; i < 64; ++i) ekm += static_cast<char>(i * 7 + 3);
  auto fixed = RunNode("hpke-seal", {{"pk", base::HexEncode(ours->public_key)}, {"info", base::HexEncode(info)}, {"pt", base::HexEncode("k")},
                                     {"ekm", base::HexEncode(ekm)}});
  auto ours_fixed = HpkeSealBase(HpkeKem::kXWing, ours->public_key, info, "", "k", ekm);
  ASSERT_TRUE(ours_fixed);
  EXPECT_EQ(fixed["wrap"], base::HexEncode(*ours_fixed));
}

TEST(Interop, BoxSealedInNodeOpensHere) {
  auto a = GenerateKey(), b = GenerateKey();
  ASSERT_TRUE(a && b);
  std::string content = R"({"from":"a@example.com","subject":"hi","text":")" + std::string(5000, 'x') + "\"}";
  auto sealed = RunNode("box-seal", {{"pks", {base::HexEncode(a->public_key), base::HexEncode(b->public_key)}},
                                     {"label", std::string(kInfoLabel)},
                                     {"ad", base::HexEncode("evt_123")},
                                     {"content", base::HexEncode(content)}});
  ASSERT_TRUE(sealed.contains("box"));
  const std::string box = base::HexDecode(sealed["box"].get<std::string>()).value();
  for (const auto* kp : {&*a, &*b}) {
    auto opened = Open(kp->private_key, "evt_123", box, 1 << 20);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, content);
  }
  auto wrong_ad = Open(a->private_key, "evt_124", box, 1 << 20);
  ASSERT_FALSE(wrong_ad);
  EXPECT_TRUE(wrong_ad.error().message().starts_with("sealbox: unwrap: ")) << wrong_ad.error().message();
}

TEST(Interop, Rfc9180VectorCheckedByHpkeJs) {
  const auto v = testing::ReadTestJSON("hpke_rfc9180_a21.json");
  auto js = RunNode("rfc9180-a21", v);
  for (const char* k : {"skEm", "pkEm", "enc", "ct", "pt"}) EXPECT_EQ(js[k], v[k]) << k;
  ASSERT_EQ(js["exports"].size(), v["exports"].size());
  for (size_t i = 0; i < v["exports"].size(); ++i) EXPECT_EQ(js["exports"][i], v["exports"][i]["value"]) << i;
}

}  // namespace
}  // namespace quenlor::sealbox
