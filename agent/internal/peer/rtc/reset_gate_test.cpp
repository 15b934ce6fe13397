// What the reset gate reads from an SCTP packet: the far side's stream
// resets and the data chunks after them. The packets marked "browser" were
// taken from Chromium's side of a session as they reached the decoder.
#include "agent/internal/peer/rtc/reset_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/hex.h"

namespace quenlor::rtc {
namespace {

std::string Bytes(std::string_view hex) {
  auto b = base::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}

constexpr std::string_view kHeader = "13881388f1f3a4e482a4f3be";  // ports 5000, tag, checksum

TEST(ResetGateScan, ReadsTheResetsAndTheDataChunksOfAPacket) {
  struct Case {
    const char* name;
    std::string packet;  // hexadecimal, common header included
    std::vector<SctpScan::Reset> resets;
    std::vector<SctpScan::Data> data;
    bool reconfig = false;
  };
  const Case cases[] = {
      {"browser: a data channel message", "13881388f1f3a4e49717ee7d00030014b4dd69cb000500010000003508bbbb03", {},
       {{5, 0xb4dd69cb}}},
      {"browser: its reset of stream 5 after its data up to b4dd69cb",
       "13881388f1f3a4e482a4f3be82000016000d0012b4dd69c7b4dd69c7b4dd69cb00050000",
       {{5, 0xb4dd69c7, 0xb4dd69cb}},
       {},
       true},
      {"a SACK before the data is stepped over",
       std::string(kHeader) + "03000010000000070000fa0000000000" + "0003001400000008000900000000003501020304",
       {},
       {{9, 8}}},
      {"I-DATA carries the stream where DATA does", std::string(kHeader) + "4003001400000011000300000000000000000000",
       {},
       {{3, 0x11}}},
      {"a response, then a request naming two streams",
       std::string(kHeader) + "82000024" + "0010000c0000000100000001" + "000d001400000002000000010000002a00010007",
       {{1, 2, 0x2a}, {7, 2, 0x2a}},
       {},
       true},
      {"a request naming no stream resets nothing here", std::string(kHeader) + "82000014000d0010000000020000000100000009",
       {},
       {},
       true},
      {"a chunk longer than the packet ends the reading",
       std::string(kHeader) + "0003001400000008000900000000003501020304" + "0003004000000009",
       {},
       {{9, 8}}},
      {"a packet shorter than its header", "1388138800", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpScan got = ScanSctp(Bytes(c.packet));
    ASSERT_EQ(got.resets.size(), c.resets.size());
    for (size_t i = 0; i < c.resets.size(); ++i) {
      EXPECT_EQ(got.resets[i].stream, c.resets[i].stream);
      EXPECT_EQ(got.resets[i].request, c.resets[i].request);
      EXPECT_EQ(got.resets[i].last_tsn, c.resets[i].last_tsn);
    }
    EXPECT_EQ(got.reconfig, c.reconfig);
    ASSERT_EQ(got.data.size(), c.data.size());
    for (size_t i = 0; i < c.data.size(); ++i) {
      EXPECT_EQ(got.data[i].stream, c.data[i].stream);
      EXPECT_EQ(got.data[i].tsn, c.data[i].tsn);
    }
  }
}

}  // namespace
}  // namespace quenlor::rtc
