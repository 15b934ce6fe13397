// The wrapper of the channels that the other side of a session opens.
#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/peer/session/session_internal.h"
#include "testsupport/log_records.h"

namespace quenlor::peer {
namespace {

using testing::FakeChannel;

TEST(PeerChannel, CountsWhileOpenAndRunsTheServicesCloseCallbackOnce) {
  // The manager counts a channel in before it wraps it.
  auto count = std::make_shared<std::atomic<size_t>>(0);
  struct Case {
    const char* name;
    bool closeInner;   // the channel closes underneath (by the other side) rather than through the wrapper
    bool lateOnClose;  // the service registers its callback after the close
  };
  const Case cases[] = {
      {"closed by the service", false, false},
      {"closed by the other side", true, false},
      {"callback registered after the close", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *count = 1;
    auto inner = std::make_shared<FakeChannel>("fwd-1");
    auto ch = PeerChannel::Wrap(inner, count, 0, base::Logger());
    int ran = 0;
    if (!c.lateOnClose) ch->OnClose([&] { ran++; });
    EXPECT_EQ(count->load(), 1u);
    if (c.closeInner)
      (void)inner->Close();
    else
      (void)ch->Close();
    if (c.lateOnClose) ch->OnClose([&] { ran++; });
    (void)ch->Close();
    (void)inner->Close();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(count->load(), 0u);
  }

  // A channel that nobody holds any more still counts until it closes.
  *count = 1;
  auto inner = std::make_shared<FakeChannel>("fwd-2");
  PeerChannel::Wrap(inner, count, 0, base::Logger()).reset();
  EXPECT_EQ(count->load(), 1u);
  (void)inner->Close();
  EXPECT_EQ(count->load(), 0u);
}

TEST(PeerChannel, AChannelSeenClosedNoLongerCounts) {
  // The manager lets a new channel in as soon as an old one is seen closed,
  // so whoever sees the close, on whichever thread, sees the count without
  // it. The close comes on a thread of the stack while the service asks.
  auto count = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<int> stale{0};
  for (int i = 0; i < 500 && stale == 0; ++i) {
    *count = 1;
    auto inner = std::make_shared<FakeChannel>("fwd-1");
    auto ch = PeerChannel::Wrap(inner, count, 0, base::Logger());
    std::atomic<bool> seen{false};
    std::thread stack([&] { (void)inner->Close(); });
    while (!seen) {
      ch->OnClose([&] {
        if (count->load() != 0) stale++;
        seen = true;
      });
    }
    stack.join();
  }
  EXPECT_EQ(stale, 0) << "a channel was seen closed while it still counted";
}

TEST(PeerChannel, AChannelTheOtherSideDoesNotReadIsClosed) {
  auto rec = std::make_shared<testsupport::LogRecords>();
  auto inner = std::make_shared<FakeChannel>("ctl");
  auto ch = PeerChannel::Wrap(inner, std::make_shared<std::atomic<size_t>>(1), 1000, base::Logger(rec));
  inner->buffered = 990;
  EXPECT_TRUE(ch->Send(std::string(10, 'a')));  // exactly at the bound
  inner->buffered = 995;
  auto st = ch->Send(std::string(10, 'b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "data channel send buffer full");
  EXPECT_TRUE(inner->Closed());
  EXPECT_EQ(inner->Sent(), std::vector<std::string>{std::string(10, 'a')});
  auto warned = rec->Attrs("data channel not read by the other side; closing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("label"), "ctl");
  EXPECT_EQ(warned[0].at("buffered"), "995");
}

}  // namespace
}  // namespace quenlor::peer
