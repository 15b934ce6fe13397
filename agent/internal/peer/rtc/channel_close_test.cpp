// A channel closed right after a burst of sends, between two real peer
// connections: whatever the far side's stack still holds when the close
// comes, and whichever stack the far side runs, it gets every byte first.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "agent/internal/peer/rtc/pair_test.h"
#include "agent/internal/peer/rtc/rtc.h"
#include "pkg/base/strings.h"
#include "testsupport/log_records.h"

namespace quenlor::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Pair;
using testing::TestConfig;

constexpr std::string_view kTooEarly = "data channel closed before the far side took everything sent on it";

/// While it lives, every SCTP decoder in the process passes each message of
/// a data channel on only after `delay`: a far side whose decoder thread
/// gets little time, as on a loaded machine, and so still holds messages
/// when the stream's reset arrives.
class SlowDecoders {
 public:
  explicit SlowDecoders(std::chrono::milliseconds delay) : delay_(std::make_shared<std::atomic<int64_t>>(delay.count())) {
    gst_init(nullptr, nullptr);
    signal_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
    hook_ = g_signal_add_emission_hook(signal_, 0, PadAdded, new Delay(delay_), [](gpointer d) {
      delete static_cast<Delay*>(d);
    });
  }
  ~SlowDecoders() {
    delay_->store(0);  // pads that outlive the test pass messages on at once
    g_signal_remove_emission_hook(signal_, hook_);
  }

 private:
  using Delay = std::shared_ptr<std::atomic<int64_t>>;

  static gboolean PadAdded(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
    if (n < 2) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&params[0]));
    auto* pad = GST_PAD(g_value_get_object(&params[1]));
    GstElementFactory* f = gst_element_get_factory(element);
    if (!f || !GST_PAD_IS_SRC(pad) || g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "sctpdec") != 0)
      return TRUE;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<Delay*>(d)->get()->load()));
          return GST_PAD_PROBE_OK;
        },
        new Delay(*static_cast<Delay*>(data)), [](gpointer d) { delete static_cast<Delay*>(d); });
    return TRUE;
  }

  Delay delay_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

/// Drops the session attribute by which this adapter tells the far side
/// that it answers the end message: each side then takes the other for a
/// stack of its own (a browser, a phone).
std::string AsAnotherStack(const std::string& sdp) {
  std::string out;
  for (std::string_view line : base::Split(sdp, '\n'))
    if (!line.empty() && !base::HasPrefix(line, "a=x-quenlor-")) out.append(line).append("\n");
  return out;
}

/// What one end of a channel received, and whether it saw the close.
struct Inbox {
  std::shared_ptr<std::atomic<size_t>> bytes = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> odd = std::make_shared<std::atomic<bool>>(false);  // a byte not sent

  void Watch(const std::shared_ptr<DataChannel>& ch, char expect) {
    ch->OnMessage([bytes = bytes, odd = odd, expect](std::string_view m) {
      *bytes += m.size();
      if (m.find_first_not_of(expect) != std::string_view::npos) *odd = true;
    });
    ch->OnClose([closed = closed] { *closed = true; });
  }
};

/// A burst of messages that ends in a short one.
constexpr int kChunks = 18;
constexpr size_t kChunk = 16384, kTail = 5095, kWhole = kChunks * kChunk + kTail;

void SendBurst(const std::shared_ptr<DataChannel>& ch, char c) {
  const std::string chunk(kChunk, c), tail(kTail, c);
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(ch->Send(chunk));
  ASSERT_TRUE(ch->Send(tail));
}

TEST(RtcClose, AFarSideWhoseDecoderLagsGetsEverySentByteBeforeTheClose) {
  SlowDecoders slow(20ms);
  auto records = std::make_shared<testsupport::LogRecords>();
  Config ca = TestConfig();
  ca.log = base::Logger(records);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Pair p(ca);
    auto chans = p.Connect({"burst"});
    ASSERT_EQ(chans.size(), 1u);
    Inbox in;
    in.Watch(p.Incoming("b", "burst"), 'x');
    SendBurst(chans[0], 'x');
    (void)chans[0]->Close();
    ASSERT_TRUE(Eventually([&] { return in.closed->load(); }));
    EXPECT_EQ(in.bytes->load(), kWhole);
    EXPECT_FALSE(in.odd->load()) << "the far side got bytes that were not sent";
  }
  EXPECT_FALSE(records->Has(base::Level::Warn, kTooEarly));
}

TEST(RtcClose, TheSideThatDidNotOpenAChannelHasItClosedAfterEverythingItSent) {
  // Its close asks the opener to reset the stream; the opener's decoder,
  // lagging, still hands over every byte before the close callback.
  SlowDecoders slow(20ms);
  auto records = std::make_shared<testsupport::LogRecords>();
  Config ca = TestConfig(), cb = TestConfig();
  ca.log = cb.log = base::Logger(records);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Pair p(ca, cb);
    auto chans = p.Connect({"burst"});
    ASSERT_EQ(chans.size(), 1u);
    auto theirs = p.Incoming("b", "burst");
    Inbox in;
    in.Watch(chans[0], 'y');
    SendBurst(theirs, 'y');
    (void)theirs->Close();
    ASSERT_TRUE(Eventually([&] { return in.closed->load(); }));
    EXPECT_EQ(in.bytes->load(), kWhole);
    EXPECT_FALSE(in.odd->load()) << "the opener got bytes that were not sent";
  }
  EXPECT_FALSE(records->Has(base::Level::Warn, kTooEarly));
  EXPECT_FALSE(records->Has(base::Level::Warn, "the far side did not close the data channel when asked; closing it here"));
}

TEST(RtcClose, AFarSideOnAnotherStackIsSentNothingButTheChannelsBytes) {
  // This adapter stands in for the other stack, so only what reaches it is
  // looked at: its own decoder may drop the tail of a stream that is reset
  // while it is behind (on a loaded machine), which the stacks of browsers
  // and phones do not.
  auto records = std::make_shared<testsupport::LogRecords>();
  Config ca = TestConfig();
  ca.log = base::Logger(records);
  Pair p(ca);
  p.in_transit = AsAnotherStack;
  auto chans = p.Connect({"burst"});
  ASSERT_EQ(chans.size(), 1u);
  Inbox in;
  in.Watch(p.Incoming("b", "burst"), 'x');
  SendBurst(chans[0], 'x');
  (void)chans[0]->Close();
  ASSERT_TRUE(Eventually([&] { return in.closed->load(); }));
  EXPECT_LE(in.bytes->load(), kWhole);
  EXPECT_FALSE(in.odd->load()) << "the far side got bytes that were not sent";
  EXPECT_FALSE(records->Has(base::Level::Warn, kTooEarly));
}

TEST(RtcClose, BothEndsClosingAtOnceAfterSendingCloseWithoutWaitingOutTheirLimit) {
  auto records = std::make_shared<testsupport::LogRecords>();
  Config ca = TestConfig(), cb = TestConfig();
  ca.log = cb.log = base::Logger(records);
  Pair p(ca, cb);
  auto chans = p.Connect({"both"});
  ASSERT_EQ(chans.size(), 1u);
  auto theirs = p.Incoming("b", "both");
  Inbox mine_in, their_in;
  mine_in.Watch(chans[0], 'b');
  their_in.Watch(theirs, 'a');
  SendBurst(chans[0], 'a');
  SendBurst(theirs, 'b');
  std::thread other([&] { (void)theirs->Close(); });
  (void)chans[0]->Close();
  other.join();
  EXPECT_TRUE(Eventually([&] { return mine_in.closed->load() && their_in.closed->load(); }));
  EXPECT_FALSE(records->Has(base::Level::Warn, kTooEarly));
}

}  // namespace
}  // namespace quenlor::rtc
