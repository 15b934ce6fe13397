// Two real peer connections in the test process over loopback.
#include "agent/internal/peer/rtc/rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/peer/rtc/pair_test.h"
#include "agent/internal/peer/rtc/runtime.h"
#include "pkg/base/format.h"
#include "pkg/wire/writer.h"
#include "testsupport/log_records.h"

#include <glib.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>
#endif

namespace quenlor::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Board;
using testing::Eventually;
using testing::Has;
using testing::Pair;
using testing::TestConfig;
using testing::Watch;

/// A gate that handlers wait on.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, testing::kWait, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Rtc, ConnectsAndCarriesMessagesBothWaysInOrderThenReportsClosedOnce) {
  Pair p;
  auto chans = p.Connect({"ctl"});
  ASSERT_EQ(chans.size(), 1u);
  auto a = chans[0];
  auto b = p.Incoming("b", "ctl");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Label(), "ctl");
  EXPECT_TRUE(b->IsOpen());
  Watch(a, p.board, "a");
  Watch(b, p.board, "b");
  constexpr int kCount = 300;
  std::vector<std::string> from_a, from_b;
  for (int i = 0; i < kCount; ++i) {
    from_a.push_back(base::Format("a%d", i));
    from_b.push_back(base::Format("b%d", i) + std::string(i * 37 % 2000, 'x'));
    ASSERT_TRUE(a->Send(from_a.back()));
    ASSERT_TRUE(b->Send(from_b.back()));
  }
  ASSERT_TRUE(p.board->Wait([&] { return p.board->got["b"].size() == kCount && p.board->got["a"].size() == kCount; }));
  p.board->Read([&] {
    EXPECT_EQ(p.board->got["b"], from_a);
    EXPECT_EQ(p.board->got["a"], from_b);
  });

  p.a->Close();
  p.b->Close();
  p.a->Close();  // harmless
  ASSERT_TRUE(p.board->Wait([&] {
    return Has(p.board->states["a"], State::Closed) && Has(p.board->states["b"], State::Closed) &&
           p.board->closes["a"] == 1 && p.board->closes["b"] == 1;
  }));
  p.board->Read([&] {
    for (const char* side : {"a", "b"}) {
      SCOPED_TRACE(side);
      const auto& s = p.board->states[side];
      auto connected = std::find(s.begin(), s.end(), State::Connected);
      auto closed = std::find(s.begin(), s.end(), State::Closed);
      EXPECT_LT(connected, closed);
      EXPECT_EQ(std::count(s.begin(), s.end(), State::Closed), 1);
      EXPECT_EQ(s.back(), State::Closed);
      const auto& ice = p.board->ice_states[side];
      auto checking = std::find(ice.begin(), ice.end(), IceState::Checking);
      auto up = std::find_if(ice.begin(), ice.end(),
                             [](IceState i) { return i == IceState::Connected || i == IceState::Completed; });
      EXPECT_LT(checking, up);
      EXPECT_NE(up, ice.end());
    }
  });
  EXPECT_FALSE(a->Send("late"));
  EXPECT_FALSE(a->IsOpen());
}

TEST(Rtc, ASlowHandlerHoldsBackOnlyItsOwnChannelAmongMany) {
  Pair p;
  constexpr int kChannels = 40, kMessages = 30;
  std::vector<std::string> labels;
  for (int i = 0; i < kChannels; ++i) labels.push_back(base::Format("c%d", i));
  auto chans = p.Connect(labels);
  ASSERT_EQ(chans.size(), size_t(kChannels));
  // Channels the answering side opens arrive on the offering side too.
  std::vector<std::shared_ptr<DataChannel>> back;
  for (int i = 0; i < 5; ++i) {
    auto ch = p.b->CreateDataChannel(base::Format("r%d", i));
    ASSERT_TRUE(ch.has_value()) << ch.error().message();
    back.push_back(*ch);
  }
  ASSERT_TRUE(p.board->Wait([&] { return p.board->incoming["a"].size() == 5; }));
  for (auto& ch : back) ASSERT_TRUE(Eventually([&] { return ch->IsOpen(); }));

  Gate gate;
  std::atomic<int> slow_calls{0};
  auto slow = p.Incoming("b", "c0");
  ASSERT_TRUE(slow);
  slow->OnMessage([&, board = p.board](std::string_view m) {
    slow_calls++;
    gate.Wait();
    board->Change([&] { board->got["c0"].emplace_back(m); });
  });
  for (int i = 1; i < kChannels; ++i) Watch(p.Incoming("b", labels[i]), p.board, labels[i]);
  for (int i = 0; i < 5; ++i) Watch(p.Incoming("a", base::Format("r%d", i)), p.board, base::Format("r%d", i));

  for (int m = 0; m < kMessages; ++m) {
    for (int i = 0; i < kChannels; ++i) ASSERT_TRUE(chans[i]->Send(base::Format("%s-%d", labels[i], m)));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(back[i]->Send(base::Format("r%d-%d", i, m)));
  }
  auto all_but_slow = [&] {
    for (int i = 1; i < kChannels; ++i)
      if (p.board->got[labels[i]].size() != kMessages) return false;
    for (int i = 0; i < 5; ++i)
      if (p.board->got[base::Format("r%d", i)].size() != kMessages) return false;
    return true;
  };
  ASSERT_TRUE(p.board->Wait(all_but_slow)) << "a slow handler held back other channels";
  EXPECT_EQ(slow_calls, 1);
  // Busy channels share a few threads: not one each.
  EXPECT_LT((*Runtime::Get())->pool().Threads(), size_t(kChannels / 2));

  gate.Open();
  ASSERT_TRUE(p.board->Wait([&] { return p.board->got["c0"].size() == kMessages; }));
  p.board->Read([&] {
    for (int i = 0; i < kChannels; ++i) {
      for (int m = 0; m < kMessages; ++m) ASSERT_EQ(p.board->got[labels[i]][m], base::Format("%s-%d", labels[i], m));
    }
  });
}

TEST(Rtc, SendCarriesEverySizeUpToTheLimitRefusesLargerOnesAndTheChannelStaysUsable) {
  Pair p;
  auto chans = p.Connect({"data"});
  ASSERT_EQ(chans.size(), 1u);
  auto a = chans[0];
  Watch(p.Incoming("b", "data"), p.board, "b");
  struct Case {
    const char* name;
    size_t size;
    bool ok;
    const char* error;  // part of the refusal
  };
  const Case cases[] = {
      {"empty", 0, true, ""},
      {"one byte", 1, true, ""},
      {"largest", kMaxMessage, true, ""},
      {"one byte over", kMaxMessage + 1, false, "65536"},
      {"far over", 1u << 20, false, "65536"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg(c.size, '\0');
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 + c.size);
    auto s = a->Send(msg);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
      EXPECT_NE(s.error().message().find("data"), std::string::npos) << s.error().message();
    } else {
      expected.push_back(msg);
    }
    EXPECT_TRUE(a->IsOpen());
  }
  ASSERT_TRUE(a->Send("still usable"));
  expected.push_back("still usable");
  ASSERT_TRUE(p.board->Wait([&] { return p.board->got["b"].size() == expected.size(); }));
  p.board->Read([&] {
    ASSERT_EQ(p.board->got["b"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(p.board->got["b"][i] == expected[i]) << "message " << i;
  });
  EXPECT_EQ(p.board->Read([&] { return p.board->closes["b"]; }), 0);
}

TEST(Rtc, EmptyMessagesGoBothWaysBetweenOtherMessagesAndTheChannelStaysOpen) {
  Pair p;
  auto chans = p.Connect({"plain"});
  ASSERT_EQ(chans.size(), 1u);
  auto a = chans[0];
  auto b = p.Incoming("b", "plain");
  ASSERT_TRUE(b);
  Watch(a, p.board, "a");
  Watch(b, p.board, "b");
  // One empty message first, as a forward's acceptance is, then empty ones
  // between others and at the end.
  const std::vector<std::string> to_b = {"", "one", "", "", std::string(1, '\0'), ""};
  const std::vector<std::string> to_a = {"", "back", ""};
  for (const auto& m : to_b) ASSERT_TRUE(a->Send(m)) << "to b";
  for (const auto& m : to_a) ASSERT_TRUE(b->Send(m)) << "to a";
  ASSERT_TRUE(p.board->Wait([&] { return p.board->got["b"].size() >= to_b.size() && p.board->got["a"].size() >= to_a.size(); }));
  p.board->Read([&] {
    EXPECT_EQ(p.board->got["b"], to_b);
    EXPECT_EQ(p.board->got["a"], to_a);
  });
  EXPECT_TRUE(a->IsOpen());
  EXPECT_TRUE(b->IsOpen());

  // A close after an empty message still hands over everything before it.
  ASSERT_TRUE(a->Send("last"));
  ASSERT_TRUE(a->Send(""));
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(p.board->Wait([&] { return p.board->closes["b"] == 1; })) << "b saw no close";
  p.board->Read([&] {
    std::vector<std::string> want = to_b;
    want.insert(want.end(), {"last", ""});
    EXPECT_EQ(p.board->got["b"], want);
  });
}

/// Counts what a framed writer sees of the channel.
class Observed : public wire::Channel {
 public:
  explicit Observed(std::shared_ptr<DataChannel> ch) : ch_(std::move(ch)) {}
  uint64_t BufferedAmount() override {
    uint64_t n = ch_->BufferedAmount();
    uint64_t seen = max_.load();
    while (n > seen && !max_.compare_exchange_weak(seen, n)) {
    }
    return n;
  }
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
    ch_->OnBufferedAmountLow(threshold, [this, cb = std::move(cb)] {
      lows_++;
      cb();
    });
  }
  base::Status Send(std::string_view m) override { return ch_->Send(m); }

  uint64_t max() const { return max_; }
  int lows() const { return lows_; }

 private:
  std::shared_ptr<DataChannel> ch_;
  std::atomic<uint64_t> max_{0};
  std::atomic<int> lows_{0};
};

TEST(Rtc, AFramedWriterIsHeldBackByTheBufferedAmountAndEveryByteArrives) {
  Pair p;
  auto chans = p.Connect({"bulk", "edge"});
  ASSERT_EQ(chans.size(), 2u);
  constexpr size_t kTotal = 20u << 20, kLow = 1u << 20, kHigh = 4u << 20;
  std::string data(kTotal, '\0');
  uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  std::mutex mu;
  std::string got;
  std::atomic<size_t> received{0};
  auto in = p.Incoming("b", "bulk");
  in->OnMessage([&](std::string_view m) {
    std::lock_guard lk(mu);
    got.append(m);
    received += m.size();
  });

  auto observed = std::make_shared<Observed>(chans[0]);
  auto writer = wire::NewWriterWatermarks(observed, kLow, kHigh);
  auto r = writer->Write(data);
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.n, kTotal);
  ASSERT_TRUE(Eventually([&] { return received == kTotal; })) << received << " of " << kTotal;
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(got == data) << "the bytes differ";
  }
  EXPECT_GE(observed->max(), kHigh) << "the buffered amount never reached the high watermark";
  EXPECT_GT(observed->lows(), 0) << "the low-water callback never ran";
  EXPECT_TRUE(Eventually([&] { return chans[0]->BufferedAmount() == 0; }));

  // "To or below" the threshold: with 0 the callback runs once all is sent.
  std::atomic<int> drained{0};
  chans[1]->OnBufferedAmountLow(0, [&] { drained++; });
  std::string chunk(16384, 'e');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(chans[1]->Send(chunk));
  EXPECT_TRUE(Eventually([&] { return drained > 0; })) << "no callback at a threshold of 0";
}

TEST(Rtc, AChannelClosedFromEitherSideRunsTheCloseCallbacksOnceOnBoth) {
  for (const char* closer : {"a", "b"}) {
    SCOPED_TRACE(closer);
    Pair p;
    auto chans = p.Connect({"x", "other"});
    ASSERT_EQ(chans.size(), 2u);
    std::shared_ptr<DataChannel> a = chans[0], b = p.Incoming("b", "x");
    ASSERT_TRUE(b);
    Watch(a, p.board, "a");
    Watch(b, p.board, "b");
    // What a callback holds is let go once the channel closed.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> held_weak = held;
    a->OnBufferedAmountLow(1, [held] {});
    b->OnMessage([held, board = p.board](std::string_view m) {
      board->Change([&] { board->got["b"].emplace_back(m); });
    });
    held.reset();

    std::shared_ptr<DataChannel> mine = std::string(closer) == "a" ? a : b;
    std::thread other([&] { (void)mine->Close(); });
    (void)mine->Close();
    other.join();
    ASSERT_TRUE(p.board->Wait([&] { return p.board->closes["a"] == 1 && p.board->closes["b"] == 1; }));
    (void)a->Close();
    (void)b->Close();
    EXPECT_FALSE(a->IsOpen());
    EXPECT_FALSE(b->IsOpen());
    EXPECT_FALSE(a->Send("after"));
    EXPECT_FALSE(b->Send("after"));
    // Registered after the close: runs at once, on the caller.
    bool ran = false;
    b->OnClose([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Eventually([&] { return held_weak.expired(); })) << "a closed channel kept its callbacks";
    // The other channel of the connection goes on.
    auto other_b = p.Incoming("b", "other");
    Watch(other_b, p.board, "other");
    ASSERT_TRUE(chans[1]->Send("on"));
    EXPECT_TRUE(p.board->Wait([&] { return p.board->got["other"].size() == 1; }));
    EXPECT_EQ(p.board->Read([&] { return p.board->closes["a"] + p.board->closes["b"]; }), 2);
  }
}

TEST(Rtc, AConnectionClosedOnEitherSideClosesTheChannelsOnBoth) {
  for (const char* closer : {"a", "b"}) {
    SCOPED_TRACE(closer);
    Pair p;
    auto chans = p.Connect({"x", "y"});
    ASSERT_EQ(chans.size(), 2u);
    Watch(chans[0], p.board, "ax");
    Watch(chans[1], p.board, "ay");
    Watch(p.Incoming("b", "x"), p.board, "bx");
    Watch(p.Incoming("b", "y"), p.board, "by");
    (std::string(closer) == "a" ? p.a : p.b)->Close();
    ASSERT_TRUE(p.board->Wait([&] {
      for (const char* k : {"ax", "ay", "bx", "by"})
        if (p.board->closes[k] != 1) return false;
      return Has(p.board->states[closer], State::Closed);
    })) << "the far side's channels stayed open";
  }
}

TEST(Rtc, CloseFromInsideTheCallbacksDoesNotDeadlock) {
  enum What { kChannelInMessage, kConnectionInMessage, kConnectionInNewChannel };
  for (What what : {kChannelInMessage, kConnectionInMessage, kConnectionInNewChannel}) {
    SCOPED_TRACE(what);
    Pair p;
    auto chans = p.Connect({"x"});
    ASSERT_EQ(chans.size(), 1u);
    auto b = p.Incoming("b", "x");
    Watch(chans[0], p.board, "a");
    std::weak_ptr<PeerConnection> pc = p.b;
    std::weak_ptr<DataChannel> self = b;
    auto board = p.board;
    b->OnMessage([=](std::string_view) {
      if (what == kConnectionInMessage) {
        if (auto c = pc.lock()) c->Close();
      } else if (auto ch = self.lock()) {
        (void)ch->Close();
      }
      board->Change([&] { board->got["b"].emplace_back("returned"); });
    });
    b->OnClose([board] { board->Change([&] { board->closes["b"]++; }); });
    if (what == kConnectionInNewChannel) {
      // On the connection's own task this time.
      p.b->OnDataChannel([=](std::shared_ptr<DataChannel>) {
        if (auto c = pc.lock()) c->Close();
        board->Change([&] { board->got["b"].emplace_back("returned"); });
      });
      ASSERT_TRUE(p.a->CreateDataChannel("y"));
    } else {
      ASSERT_TRUE(chans[0]->Send("close now"));
    }
    ASSERT_TRUE(p.board->Wait([&] {
      return p.board->got["b"].size() == 1 && p.board->closes["b"] == 1 && p.board->closes["a"] == 1;
    }));
    if (what != kChannelInMessage) {
      EXPECT_TRUE(p.board->Wait([&] { return Has(p.board->states["b"], State::Closed); }));
    }
  }
}

TEST(Rtc, ConnectionsDroppedWhileTheirChannelsAreBusyCloseThemAndAreReleased) {
  auto board = std::make_shared<Board>();
  std::vector<std::shared_ptr<DataChannel>> kept;
  std::weak_ptr<PeerConnection> weak_a, weak_b;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  {
    Pair p;
    auto chans = p.Connect({"x", "y"});
    ASSERT_EQ(chans.size(), 2u);
    kept = chans;
    kept.push_back(p.Incoming("b", "x"));
    kept.push_back(p.Incoming("b", "y"));
    for (size_t i = 0; i < kept.size(); ++i) Watch(kept[i], board, base::Format("%d", i));
    for (auto& ch : kept) {
      senders.emplace_back([ch, &stop] {
        std::string m(4000, 's');
        while (!stop && ch->Send(m)) {
        }
      });
    }
    weak_a = p.a;
    weak_b = p.b;
    // The test's own handles go without Close.
    p.board->Change([&] { p.board->incoming.clear(); });
    p.a.reset();
    p.b.reset();
  }
  EXPECT_TRUE(Eventually([&] { return weak_a.expired() && weak_b.expired(); })) << "a dropped connection lives on";
  ASSERT_TRUE(board->Wait([&] {
    for (size_t i = 0; i < kept.size(); ++i)
      if (board->closes[base::Format("%d", i)] != 1) return false;
    return true;
  })) << "channels of a dropped connection stayed open";
  stop = true;
  for (auto& t : senders) t.join();
  for (auto& ch : kept) {
    EXPECT_FALSE(ch->Send("after"));
    EXPECT_FALSE(ch->IsOpen());
    (void)ch->Close();
    (void)ch->BufferedAmount();
  }
  std::weak_ptr<DataChannel> weak_ch = kept[0];
  kept.clear();
  EXPECT_TRUE(Eventually([&] { return weak_ch.expired(); })) << "a closed channel is never released";
}

TEST(Rtc, AHandlerHopelesslyBehindLosesItsChannelWithAWarningAndTheOthersGoOn) {
  auto records = std::make_shared<testsupport::LogRecords>();
  Config cb = TestConfig();
  cb.log = base::Logger(records);
  cb.max_receive_queue = 256u << 10;
  Pair p(TestConfig(), cb);
  auto chans = p.Connect({"stuck", "fine"});
  ASSERT_EQ(chans.size(), 2u);
  Gate gate;
  auto stuck = p.Incoming("b", "stuck");
  stuck->OnMessage([&](std::string_view) { gate.Wait(); });
  stuck->OnClose([board = p.board] { board->Change([&] { board->closes["stuck"]++; }); });
  Watch(chans[0], p.board, "a-stuck");
  Watch(p.Incoming("b", "fine"), p.board, "fine");
  std::string chunk(16384, 'q');
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(chans[0]->Send(chunk));
  // The far side sees the channel close although its handler is still busy.
  ASSERT_TRUE(p.board->Wait([&] { return p.board->closes["a-stuck"] == 1; }));
  ASSERT_TRUE(chans[1]->Send("fine"));
  ASSERT_TRUE(p.board->Wait([&] { return p.board->got["fine"].size() == 1; }));
  // The close callback follows the message being handled.
  EXPECT_EQ(p.board->Read([&] { return p.board->closes["stuck"]; }), 0);
  gate.Open();
  ASSERT_TRUE(p.board->Wait([&] { return p.board->closes["stuck"] == 1; }));
  auto warns = records->Attrs("data channel receive queue full; closing");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["label"], "stuck");
  EXPECT_EQ(warns[0]["component"], "rtc");
  EXPECT_TRUE(records->Has(base::Level::Warn, "data channel receive queue full; closing"));
}

TEST(Rtc, LoopbackGathersHostCandidatesOnTheGivenAddressOnly) {
  Pair p;
  auto chans = p.Connect({"x"});
  ASSERT_EQ(chans.size(), 1u);
  auto cands = p.board->Read([&] { return p.board->candidates["a"]; });
  ASSERT_FALSE(cands.empty());
  for (const auto& c : cands) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
    EXPECT_NE(c.candidate.find(" typ host"), std::string::npos) << c.candidate;
    EXPECT_EQ(c.sdp_mline_index, 0u);
    EXPECT_FALSE(c.sdp_mid.empty());
  }
  EXPECT_NE(p.a->LocalDescription().find("a=mid:" + cands[0].sdp_mid), std::string::npos);
}

TEST(Rtc, RefusesWhatItCannotUse) {
  auto pc = NewPeerConnection(TestConfig());
  ASSERT_TRUE(pc.has_value()) << pc.error().message();
  EXPECT_FALSE((*pc)->SetRemoteDescription(SdpType::Offer, "not sdp at all"));
  EXPECT_FALSE((*pc)->AddIceCandidate("garbage", "0", 0));
  EXPECT_TRUE((*pc)->AddIceCandidate("", "0", 0));  // the far side's end of gathering
  EXPECT_EQ((*pc)->LocalDescription(), "");
  auto answer = (*pc)->CreateAnswer();  // nothing to answer: the stack's reason comes back
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message(), "");
  (*pc)->Close();
  EXPECT_FALSE((*pc)->CreateOffer());
  EXPECT_FALSE((*pc)->CreateDataChannel("late"));
  EXPECT_FALSE((*pc)->AddIceCandidate("candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0));
}

TEST(Rtc, EverythingSentBeforeACloseArrivesBeforeTheFarSideSeesIt) {
  // Closing releases the SCTP encoder's queue of the stream: a close right
  // after a burst of sends must wait for the burst to leave. Bursts on
  // several channels at once make the encoder fall behind.
  constexpr size_t kChannels = 3, kWhole = 18 * 16384 + 5095;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Pair p;
    std::vector<std::string> labels;
    for (size_t i = 0; i < kChannels; ++i) labels.push_back("burst-" + std::to_string(i));
    auto chans = p.Connect(labels);
    ASSERT_EQ(chans.size(), kChannels);
    std::vector<std::shared_ptr<std::atomic<size_t>>> received;
    std::vector<std::shared_ptr<std::atomic<bool>>> closed;
    for (const auto& l : labels) {
      auto got = received.emplace_back(std::make_shared<std::atomic<size_t>>(0));
      auto done = closed.emplace_back(std::make_shared<std::atomic<bool>>(false));
      auto in = p.Incoming("b", l);
      in->OnMessage([got](std::string_view m) { *got += m.size(); });
      in->OnClose([done] { *done = true; });
    }
    const std::string chunk(16384, 'x'), tail(5095, 'y');
    for (auto& ch : chans) {
      for (int i = 0; i < 18; ++i) ASSERT_TRUE(ch->Send(chunk));
      ASSERT_TRUE(ch->Send(tail));
    }
    // One close after the other (webrtcbin here may never finish stream
    // resets asked for all at once): the first finds the most still queued.
    for (size_t i = 0; i < kChannels; ++i) {
      (void)chans[i]->Close();
      ASSERT_TRUE(Eventually([&] { return closed[i]->load(); })) << labels[i];
      EXPECT_EQ(received[i]->load(), kWhole) << labels[i];
    }
  }
}

// The far side closes a new channel as soon as it arrives, before its opener
// has asked to hear of the open: the opener still hears of it.
TEST(Rtc, AChannelTheFarSideClosedAtOnceStillReportsItsOpen) {
  Pair p;
  auto chans = p.Connect({"keep"});
  ASSERT_EQ(chans.size(), 1u);
  p.b->OnDataChannel([](std::shared_ptr<DataChannel> ch) { (void)ch->Close(); });
  auto ch = p.a->CreateDataChannel("refused");
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  (*ch)->OnClose([closed] { *closed = true; });
  ASSERT_TRUE(Eventually([&] { return closed->load(); }));
  auto opened = std::make_shared<std::atomic<bool>>(false);
  (*ch)->OnOpen([opened] { *opened = true; });
  EXPECT_TRUE(Eventually([&] { return opened->load(); }));
  EXPECT_FALSE((*ch)->IsOpen());
}

// The far side refuses each channel at once and the next is opened as soon as
// the close is seen: the stack hands out the lowest free stream, so the next
// channel may take the stream of the one just closed, and must not find the
// far side still holding it.
TEST(Rtc, AChannelOpenedRightAfterTheFarSideClosedAnotherStillArrives) {
  Pair p;
  auto chans = p.Connect({"keep"});
  ASSERT_EQ(chans.size(), 1u);
  auto refused = std::make_shared<std::atomic<int>>(0);
  p.b->OnDataChannel([refused](std::shared_ptr<DataChannel> ch) {
    ++*refused;
    (void)ch->Close();
  });
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto ch = p.a->CreateDataChannel(base::Format("n%d", i));
    ASSERT_TRUE(ch.has_value()) << ch.error().message();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    (*ch)->OnClose([closed] { *closed = true; });
    ASSERT_TRUE(Eventually([&] { return closed->load(); })) << "the far side never saw channel " << i;
    EXPECT_EQ(refused->load(), i + 1);
  }
}

// The far side sends everything and closes before this side has attached
// its handlers: the messages wait for the handler, and the close for them.
TEST(Rtc, MessagesThatArriveBeforeTheHandlerAndTheCloseAfterThemAreAllHandedOver) {
  Pair p;
  auto chans = p.Connect({"first"});
  ASSERT_EQ(chans.size(), 1u);
  auto late = p.a->CreateDataChannel("late");
  ASSERT_TRUE(late.has_value()) << late.error().message();
  ASSERT_TRUE(Eventually([&] { return (*late)->IsOpen(); }));
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(base::Format("m%d", i) + std::string(i * 7, 'x'));
    ASSERT_TRUE((*late)->Send(sent.back()));
  }
  ASSERT_TRUE((*late)->Close());
  std::shared_ptr<DataChannel> b;
  ASSERT_TRUE(Eventually([&] { return (b = p.Incoming("b", "late")) && !b->IsOpen(); }))
      << "the far side's close never came";
  Watch(b, p.board, "late");
  ASSERT_TRUE(p.board->Wait([&] { return p.board->closes["late"] == 1; }));
  EXPECT_EQ(p.board->Read([&] { return p.board->got["late"]; }), sent);
}

// Channels closed and dropped while their messages are still on their way
// out: the stack still tells of each message it hands on after the handle
// is gone, and the connection goes on serving its other channels. Taking
// the connection down with those messages still waiting for room does not
// hold up the process's next connection.
TEST(Rtc, ChannelsDroppedWithMessagesInFlightLeaveTheConnectionWorking) {
  {
    Pair p;
    auto chans = p.Connect({"keep"});
    ASSERT_EQ(chans.size(), 1u);
    const std::string chunk(60000, 'm');
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(i);
      auto ch = p.a->CreateDataChannel(base::Format("busy%d", i));
      ASSERT_TRUE(ch.has_value()) << ch.error().message();
      ASSERT_TRUE(Eventually([&] { return (*ch)->IsOpen(); }));
      for (int k = 0; k < 20; ++k) ASSERT_TRUE((*ch)->Send(chunk));
      EXPECT_GT((*ch)->BufferedAmount(), 0u);
      (void)(*ch)->Close();
    }
    auto keep_b = p.Incoming("b", "keep");
    ASSERT_TRUE(keep_b);
    Watch(keep_b, p.board, "keep");
    ASSERT_TRUE(chans[0]->Send("still here"));
    ASSERT_TRUE(p.board->Wait([&] { return !p.board->got["keep"].empty(); }));
    EXPECT_EQ(p.board->Read([&] { return p.board->got["keep"]; }), std::vector<std::string>{"still here"});
    for (int k = 0; k < 40; ++k) ASSERT_TRUE(chans[0]->Send(chunk));
  }
  const auto t0 = std::chrono::steady_clock::now();
  Pair next;
  EXPECT_EQ(next.Connect({"next"}).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::kWait) << "the next connection waited for the last one's teardown";
}

// The stack draws each connection's SCTP association id from GLib's random
// numbers; with the generator seeded alike before each answering side takes
// its offer, both answering sides of the process would draw one id and share
// one association. Each pair must still open its channels and carry its own
// messages.
TEST(Rtc, ConnectionsOfOneProcessKeepTheirOwnAssociationsWhateverTheStackDraws) {
  auto seed = [](const std::string& sdp) {
    g_random_set_seed(42);
    return sdp;
  };
  Pair p1, p2;
  p1.in_transit = seed;
  p2.in_transit = seed;
  auto c1 = p1.Connect({"one"});
  auto c2 = p2.Connect({"two"});
  ASSERT_EQ(c1.size(), 1u);
  ASSERT_EQ(c2.size(), 1u);
  auto b1 = p1.Incoming("b", "one");
  auto b2 = p2.Incoming("b", "two");
  ASSERT_TRUE(b1 && b2);
  Watch(b1, p1.board, "b1");
  Watch(b2, p2.board, "b2");
  Watch(c1[0], p1.board, "a1");
  Watch(c2[0], p2.board, "a2");
  ASSERT_TRUE(c1[0]->Send("to b1"));
  ASSERT_TRUE(c2[0]->Send("to b2"));
  ASSERT_TRUE(b1->Send("to a1"));
  ASSERT_TRUE(b2->Send("to a2"));
  ASSERT_TRUE(p1.board->Wait([&] { return p1.board->got["b1"].size() == 1 && p1.board->got["a1"].size() == 1; }));
  ASSERT_TRUE(p2.board->Wait([&] { return p2.board->got["b2"].size() == 1 && p2.board->got["a2"].size() == 1; }));
  p1.board->Read([&] {
    EXPECT_EQ(p1.board->got["b1"], std::vector<std::string>{"to b1"});
    EXPECT_EQ(p1.board->got["a1"], std::vector<std::string>{"to a1"});
  });
  p2.board->Read([&] {
    EXPECT_EQ(p2.board->got["b2"], std::vector<std::string>{"to b2"});
    EXPECT_EQ(p2.board->got["a2"], std::vector<std::string>{"to a2"});
  });
}

#if defined(__SANITIZE_ADDRESS__)
// Memory that our code takes from GLib and forgets is a leak the sanitizer
// build reports: only the libraries' own load-time allocations are left out
// of the check (testsupport/test_main.cpp).
[[gnu::noinline]] void ForgetAGLibBlock() { static_cast<void>(g_malloc(48)); }

TEST(LeakCheck, WhatOurCodeForgetsThroughGLibIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        __sanitizer_set_report_path("stderr");  // whatever log_path says
        ForgetAGLibBlock();
        ::_exit(__lsan_do_recoverable_leak_check() != 0 ? 3 : 0);
      },
      ::testing::ExitedWithCode(3), "48 byte\\(s\\) in 1 object\\(s\\) allocated from:.*in g_malloc");
}
#endif

}  // namespace
}  // namespace quenlor::rtc
