#include "pkg/base/hex.h"

#include <gtest/gtest.h>

namespace quenlor::base {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  struct Case {
    std::string bytes, hex;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\x7f\x80\xff", "017f80ff"},
      {"quenlor", "7175656e6c6f72"},
      {"\xde\xad\xbe\xef", "deadbeef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    EXPECT_EQ(HexDecode(c.hex), c.bytes);
  }
  EXPECT_EQ(HexDecode("DeadBEEF"), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("4A"), "\x4a");
  // "\u00e9" is two bytes, an even length of no digits.
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "0x00", "-1", "\u00e9", "4a\u00e9"}) {
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quenlor::base
