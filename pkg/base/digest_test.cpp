#include "pkg/base/digest.h"

#include <gtest/gtest.h>

#include "pkg/base/hex.h"

namespace quenlor::base {
namespace {

TEST(Digest, KnownAnswersWholeAndInParts) {
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    DigestKind kind;
    std::string data, hex;
  };
  const Case cases[] = {
      {DigestKind::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::kSha1, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestKind::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::kSha256, two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // RFC 1321's test suite.
      {DigestKind::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::kMd5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string whole = c.kind == DigestKind::kSha1  ? Sha1(c.data)
                              : c.kind == DigestKind::kMd5 ? Md5(c.data)
                                                           : Sha256(c.data);
    EXPECT_EQ(whole.size(), DigestSize(c.kind));
    EXPECT_EQ(HexEncode(whole), c.hex);

    // Byte by byte, twice over one digester: Sum starts it over.
    Digester d(c.kind);
    for (int round = 0; round < 2; ++round) {
      for (char ch : c.data) d.Add(std::string_view(&ch, 1));
      EXPECT_EQ(HexEncode(d.Sum()), c.hex);
    }
  }
}

TEST(HmacSha256, MatchesPublishedVectors) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1 and 2, and a key longer than the hash's block.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex);
  }
}

}  // namespace
}  // namespace quenlor::base
