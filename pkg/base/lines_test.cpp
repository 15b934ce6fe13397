#include "pkg/base/lines.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

// Feeds the pieces and then ends the stream; the lines given, in order.
std::vector<std::string> Split(LineSplitter& s, const std::vector<std::string>& pieces) {
  std::vector<std::string> got;
  auto keep = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  for (const auto& p : pieces) s.Add(p, keep);
  s.Finish(keep);
  return got;
}

TEST(LineSplitter, CutsAtLineFeedsWhereverThePiecesEnd) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\nc", "\n"}, {"ab", "c"}},
      {{"\n\n"}, {"", ""}},
      {{"last without feed"}, {"last without feed"}},
      {{"x\n", "y"}, {"x", "y"}},
      {{"\xc3", "\xa9\n"}, {"\xc3\xa9"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    EXPECT_EQ(Split(s, c.pieces), c.want);
  }
}

TEST(LineSplitter, CutsALongLineBetweenCharacters) {
  LineSplitter s(4, LongLine::kCut);
  // "é" is two bytes; a cut never splits it.
  EXPECT_EQ(Split(s, {"abc\xc3\xa9", "de\nxy\n"}),
            (std::vector<std::string>{"abc", "\xc3\xa9" "de", "xy"}));
  LineSplitter half(3, LongLine::kCut);
  std::vector<std::string> got;
  half.Add("abcdefg", [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  });
  // A half line is given once it grows past the limit, and never held longer.
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(half.pending(), 1u);
}

TEST(LineSplitter, FlushesAHalfLineOnceItGrowsPastTheLimit) {
  LineSplitter s(4, LongLine::kFlush);
  EXPECT_EQ(Split(s, {"ab", "cdefgh\nijk", "l", "mn", "op\nq"}),
            (std::vector<std::string>{"abcdefgh", "ijklmn", "op", "q"}));
}

TEST(LineSplitter, DropsALongLineWholeAndTellsOnce) {
  std::vector<size_t> seen;
  LineSplitter s(4, LongLine::kDrop, [&](size_t n) { seen.push_back(n); });
  EXPECT_EQ(Split(s, {"ok\nabc", "de", "fgh", "\nfine\n1234\n"}), (std::vector<std::string>{"ok", "fine", "1234"}));
  EXPECT_EQ(s.dropped(), 1u);
  EXPECT_EQ(seen, (std::vector<size_t>{5}));
  EXPECT_EQ(s.pending(), 0u);
}

TEST(LineSplitter, StopsAtALongLineAndAtTheCallersWord) {
  LineSplitter s(4, LongLine::kStop);
  EXPECT_EQ(Split(s, {"1234\nab", "cde\nlater\n"}), (std::vector<std::string>{"1234"}));
  EXPECT_TRUE(s.ended());
  EXPECT_FALSE(s.Add("x\n", [](std::string_view) { return true; }));

  LineSplitter t;
  std::vector<std::string> got;
  auto two = [&](std::string_view l) {
    got.emplace_back(l);
    return got.size() < 2;
  };
  EXPECT_FALSE(t.Add("a\nb\nc\n", two));
  EXPECT_FALSE(t.Finish(two));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

Command Shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.out = Stdio::Pipe();
  return c;
}

TEST(StreamLines, GivesAProgramsLinesToTheEndOfItsOutput) {
  auto p = Process::Start(Shell("printf 'one\\ntwo\\n'; printf 'thr'; printf 'ee'"));
  ASSERT_TRUE(p) << p.error().message();
  std::vector<std::string> got;
  const Wake w = StreamLines(*p, Waiter(), [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  });
  EXPECT_EQ(w, Wake::kReady);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(p->Wait());
}

TEST(StreamLines, ARaisedStopEndsTheReadingOfAProgramThatGoesOn) {
  // The program prints a line and then keeps its output open; the stop is
  // raised once that line has arrived.
  auto p = Process::Start(Shell("echo ready; exec tail -f /dev/null"));
  ASSERT_TRUE(p) << p.error().message();
  Stop stop;
  std::vector<std::string> got;
  const Wake w = StreamLines(*p, Waiter(stop), [&](std::string_view l) {
    got.emplace_back(l);
    stop.Raise();
    return true;
  });
  EXPECT_EQ(w, Wake::kStopped);
  EXPECT_EQ(got, (std::vector<std::string>{"ready"}));
  (void)p->Terminate(std::chrono::seconds(2));
}

TEST(StreamLines, ReadsAFileToItsEndDroppingLinesPastTheLimit) {
  // Lines longer than a read's buffer, kept and dropped, and a last line
  // without its line feed.
  testsupport::TempDir dir;
  const std::string text =
      "first\n" + std::string(600000, 'x') + "\nsecond\n" + std::string(70000, 'y') + "\nlast";
  const std::string path = dir.Write("f", text);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<size_t> seen;
  std::vector<std::string> got;
  const Wake w = StreamLines(
      fd, Waiter(),
      [&](std::string_view l) {
        got.emplace_back(l.size() > 8 ? std::string(1, l[0]) + std::to_string(l.size()) : std::string(l));
        return true;
      },
      LineSplitter(524288, LongLine::kDrop, [&](size_t n) { seen.push_back(n); }));
  EXPECT_EQ(w, Wake::kReady);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "y70000", "last"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0], 524288u);
  // The descriptor stays the caller's.
  EXPECT_EQ(close(fd), 0);
}

TEST(StreamLines, NoDescriptorIsAFailure) {
  EXPECT_EQ(StreamLines(-1, Waiter(), [](std::string_view) { return true; }), Wake::kFailed);
}

}  // namespace
}  // namespace quenlor::base
