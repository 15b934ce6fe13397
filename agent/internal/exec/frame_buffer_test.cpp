#include "agent/internal/exec/frame_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlor::exec {
namespace {

constexpr size_t kBlock = FrameBuffer::kBlock;

std::string Frame(size_t n, char c) {
  std::string f(n, c);
  for (size_t i = 0; i < n; i += 997) f[i] = static_cast<char>('a' + (i / 997) % 26);
  return f;
}

TEST(FrameBuffer, FramesComeBackWholeAcrossBlocksAndTheirMemoryGoesWithThem) {
  // Sizes that fill a block exactly, cross one, span several and are tiny.
  const std::vector<size_t> sizes = {1, 16397, kBlock - 16398, 3 * kBlock + 5, 10, kBlock, 7};
  FrameBuffer buf;
  std::vector<std::string> want;
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    want.push_back(Frame(sizes[i], static_cast<char>('A' + i)));
    const size_t predicted = buf.HeldAfter(0, sizes[i]);
    buf.Append(want.back());
    total += sizes[i];
    EXPECT_EQ(buf.held(), predicted) << "frame " << i;
  }
  ASSERT_EQ(buf.size(), sizes.size());
  EXPECT_EQ(buf.bytes(), total);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buf.FrameSize(i), sizes[i]);
    EXPECT_TRUE(buf.Frame(i) == want[i]);
  }
  EXPECT_EQ(buf.BytesBefore(2), sizes[0] + sizes[1]);
  // The written pages and the index, no more.
  EXPECT_LE(buf.held(), total + 4096 + sizes.size() * sizeof(uint64_t));

  size_t before = buf.held();
  for (size_t i = 0; i + 1 < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t predicted = buf.HeldAfter(1, 0);
    buf.DropFront();
    EXPECT_EQ(buf.held(), predicted);
    EXPECT_LE(buf.held(), before);
    before = buf.held();
    EXPECT_LE(buf.held(), buf.bytes() + 2 * kBlock) << "a block with no frame left in it stays";
    EXPECT_TRUE(buf.Frame(0) == want[i + 1]);
  }
  buf.DropFront();
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.held(), 0u);
  buf.Append("again");
  EXPECT_EQ(buf.Frame(0), "again");
  EXPECT_LE(buf.held(), 4096 + sizeof(uint64_t));
}

}  // namespace
}  // namespace quenlor::exec
