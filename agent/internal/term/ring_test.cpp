#include "agent/internal/term/ring.h"

#include <gtest/gtest.h>

namespace quenlor::term {
namespace {

TEST(Ring, KeepsTheNewestBytes) {
  struct Case {
    const char* name;
    size_t cap;
    std::vector<std::string> writes;
    std::string want;
    uint64_t total;
  };
  const Case cases[] = {
      {"wraps", 10, {"abcdefgh", "ijkl"}, "cdefghijkl", 12},
      {"one write larger than the ring", 10, {"0123456789abcde"}, "56789abcde", 15},
      {"exactly full", 4, {"ab", "cd"}, "abcd", 4},
      {"many small writes", 3, {"a", "b", "c", "d", "e"}, "cde", 5},
      {"wrap then overwrite", 5, {"abc", "defg", "hijklm"}, "ijklm", 13},
      {"capacity below one is one", 0, {"xyz"}, "z", 3},
      {"empty", 8, {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(c.cap);
    for (const auto& w : c.writes) EXPECT_EQ(r.Write(w), w.size());
    EXPECT_EQ(r.Bytes(), c.want);
    EXPECT_EQ(r.Len(), c.want.size());
    EXPECT_EQ(r.Total(), c.total);
  }
}

TEST(Ring, TailCopiesTheLastBytes) {
  Ring r(10);
  r.Write("abcdefgh");
  r.Write("ijkl");
  EXPECT_EQ(r.Tail(3), "jkl");
  EXPECT_EQ(r.Tail(9), "defghijkl");
  EXPECT_EQ(r.Tail(0), "");
  Ring small(200);
  small.Write(std::string(100, 'x'));
  EXPECT_EQ(small.Tail(4096), std::string(100, 'x'));
}

}  // namespace
}  // namespace quenlor::term
