#include "pkg/wire/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "testsupport/tempdir.h"

namespace quenlor::wire {
namespace {

using testsupport::WaitUntil;

/// A channel whose buffered amount the test sets (or that grows by what is
/// sent), recording every message.
class FakeChannel : public Channel {
 public:
  uint64_t BufferedAmount() override {
    reads++;
    return buffered.load();
  }
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
    std::lock_guard l(mu);
    lowThreshold = threshold;
    low = std::move(cb);
  }
  base::Status Send(std::string_view m) override {
    std::lock_guard l(mu);
    if (failAt >= 0 && static_cast<int>(sent.size()) == failAt) {
      failAt = -1;
      return base::Fail("channel closed");
    }
    sent.emplace_back(m);
    if (growOnSend) buffered += m.size();
    return base::Ok();
  }
  /// Drains to the threshold and runs the low-water callback.
  void Drain() {
    std::function<void()> cb;
    {
      std::lock_guard l(mu);
      buffered = lowThreshold;
      cb = low;
    }
    if (cb) cb();
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu);
    return sent;
  }

  std::mutex mu;
  std::atomic<uint64_t> buffered{0};
  std::atomic<int> reads{0};
  bool growOnSend = false;
  int failAt = -1;
  uint64_t lowThreshold = 0;
  std::function<void()> low;
  std::vector<std::string> sent;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(Writer, CutsIntoChunksOf16KiB) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {16384, {16384}},
      {16385, {16384, 1}},
      {40000, {16384, 16384, 7232}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto ch = std::make_shared<FakeChannel>();  // a local channel: buffered amount always 0
    auto w = NewWriterWatermarks(ch, 1024, 4096);
    std::string p = Pattern(c.size);
    WriteResult r = w->Write(p);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.n, c.size);
    auto sent = ch->Sent();
    std::vector<size_t> sizes;
    std::string joined;
    for (auto& m : sent) {
      sizes.push_back(m.size());
      joined += m;
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(joined, p);
  }
}

TEST(Writer, RegistersTheLowWatermarkWithTheChannel) {
  auto ch = std::make_shared<FakeChannel>();
  auto w = NewWriterWatermarks(ch, 1048576, 4194304);
  EXPECT_EQ(ch->lowThreshold, 1048576u);
  EXPECT_TRUE(ch->low);
}

TEST(Writer, WaitsAtTheHighWatermarkExactlyUntilClosed) {
  auto ch = std::make_shared<FakeChannel>();
  ch->buffered = 4096;  // exactly the high watermark: not below it
  auto w = NewWriterWatermarks(ch, 1024, 4096);
  auto fut = std::async(std::launch::async, [&] { return w->Write("hello"); });
  ASSERT_TRUE(WaitUntil([&] { return ch->reads.load() >= 1; }));
  w->Close();
  WriteResult r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(kWriterClosedKind));
  EXPECT_EQ(r.err->message(), "wire: writer closed");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(ch->Sent().empty());
}

TEST(Writer, ResumesWhenTheChannelDrainsToTheLowWatermark) {
  auto ch = std::make_shared<FakeChannel>();
  ch->buffered = 5000;
  auto w = NewWriterWatermarks(ch, 1024, 4096);
  std::string p = Pattern(3 * kChunkSize);
  auto fut = std::async(std::launch::async, [&] { return w->Write(p); });
  ASSERT_TRUE(WaitUntil([&] { return ch->reads.load() >= 1; }));
  EXPECT_TRUE(ch->Sent().empty());
  ch->Drain();  // down to 1024, below the high mark: every chunk goes
  WriteResult r = fut.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, p.size());
  EXPECT_EQ(ch->Sent().size(), 3u);
}

TEST(Writer, CloseDuringAWaitReportsTheChunksSentBeforeIt) {
  auto ch = std::make_shared<FakeChannel>();
  ch->growOnSend = true;
  // Two chunks fit below 24,576 bytes; the third finds 32,768 buffered and waits.
  auto w = NewWriterWatermarks(ch, 1024, kChunkSize + kChunkSize / 2);
  std::string p = Pattern(3 * kChunkSize);
  auto fut = std::async(std::launch::async, [&] { return w->Write(p); });
  ASSERT_TRUE(WaitUntil([&] { return ch->Sent().size() == 2 && ch->reads.load() >= 3; }));
  w->Close();
  WriteResult r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(kWriterClosedKind));
  EXPECT_EQ(r.n, 2 * kChunkSize);
  EXPECT_EQ(ch->Sent().size(), 2u);
}

TEST(Writer, FailedSendEndsTheWriteButNotTheWriter) {
  auto ch = std::make_shared<FakeChannel>();
  ch->failAt = 1;  // the second message fails
  auto w = NewWriterWatermarks(ch, 1024, 1 << 20);
  WriteResult r = w->Write(Pattern(3 * kChunkSize));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "channel closed");
  EXPECT_EQ(r.n, kChunkSize);
  WriteResult again = w->Write("more");
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.n, 4u);
}

TEST(Writer, AfterCloseWritesBelowTheHighWatermarkStillGo) {
  auto ch = std::make_shared<FakeChannel>();
  auto w = NewWriterWatermarks(ch, 1024, 4096);
  w->Close();
  w->Close();
  EXPECT_TRUE(w->Write("below").ok());
  ch->buffered = 4096;
  WriteResult r = w->Write("at the mark");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(kWriterClosedKind));
  EXPECT_EQ(ch->Sent().size(), 1u);
}

TEST(Writer, WriteFromAsksNoMoreThanWriteWouldSendAndNothingOfAChannelThatCannot) {
  // A channel that cannot take a socket's stream: the caller reads it.
  auto plain = std::make_shared<FakeChannel>();
  auto pw = NewWriterWatermarks(plain, 1024, 1 << 20);
  EXPECT_FALSE(pw->WriteFrom(0, 1 << 20).has_value());

  struct Taking : FakeChannel {
    std::optional<base::Result<size_t>> SendFrom(int, size_t max) override {
      asked.push_back(max);
      return max;
    }
    std::vector<size_t> asked;
  };
  const uint64_t high = 1 << 20;
  struct Case {
    uint64_t buffered;
    size_t max;
    size_t asked;
  };
  for (const Case& c : {Case{0, 128 << 10, 128 << 10}, Case{high - 1, 128 << 10, kChunkSize},
                        Case{high - 20000, 128 << 10, 2 * kChunkSize}, Case{0, 100, 100}}) {
    auto ch = std::make_shared<Taking>();
    ch->buffered = c.buffered;
    auto w = NewWriterWatermarks(ch, 1024, high);
    auto r = w->WriteFrom(0, c.max);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(r->n, c.asked) << c.buffered;
  }
  // At the high watermark a closed writer fails as Write does, asking nothing.
  auto ch = std::make_shared<Taking>();
  ch->buffered = high;
  auto w = NewWriterWatermarks(ch, 1024, high);
  w->Close();
  auto r = w->WriteFrom(0, 1 << 20);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->err->Is(kWriterClosedKind));
  EXPECT_TRUE(ch->asked.empty());
}

TEST(Writer, LowWaterCallbackOutlivesTheWriter) {
  auto ch = std::make_shared<FakeChannel>();
  std::weak_ptr<Writer> writer = NewWriterWatermarks(ch, 1024, 4096);
  // The channel's callback holds neither the writer nor the channel.
  EXPECT_TRUE(writer.expired());
  EXPECT_EQ(ch.use_count(), 1);
  ASSERT_TRUE(ch->low);
  // It may still run once the writer is gone: a use after free here is
  // what the sanitizer build reports.
  ch->Drain();
}

}  // namespace
}  // namespace quenlor::wire
