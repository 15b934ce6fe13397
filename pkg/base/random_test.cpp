#include "pkg/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace quenlor::base {
namespace {

TEST(Random, HexIdsHaveTheirLengthAndDoNotRepeat) {
  // Past 256 bytes the kernel may hand out fewer than asked for at once.
  for (size_t n : {size_t{0}, size_t{1}, size_t{6}, size_t{16}, size_t{32}, size_t{300}}) {
    SCOPED_TRACE(n);
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
      auto id = RandomHex(n);
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->size(), 2 * n);
      EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
      seen.insert(*id);
    }
    // Six bytes and more never repeat in eight draws; one byte may.
    if (n >= 6) {
      EXPECT_EQ(seen.size(), 8u);
    }
  }

  unsigned char buf[64] = {};
  ASSERT_TRUE(RandomFill(buf, sizeof buf));
  int zeros = 0;
  for (unsigned char b : buf) zeros += b == 0;
  EXPECT_LT(zeros, 16) << "64 random bytes are not mostly zero";
}

}  // namespace
}  // namespace quenlor::base
