// Two real peer connections in the test process over loopback, their
// candidates and descriptions passed in memory.
#include "agent/internal/peer/rtc/rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/wire/writer.h"
#include "testsupport/log_records.h"

namespace quenlor::rtc {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang fails it.
constexpr auto kWait = 20s;

/// What the callbacks of a test saw, under one lock; every change wakes the
/// waiters.
class Board {
 public:
  template <typename F>
  void Change(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }
  template <typename P>
  bool Wait(P pred, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  template <typename F>
  auto Read(F f) {
    std::lock_guard lk(mu_);
    return f();
  }

  std::map<std::string, std::vector<std::string>> got;  // messages by channel key
  std::map<std::string, int> closes;                    // close callbacks by channel key
  std::map<std::string, std::vector<State>> states;     // by side
  std::map<std::string, std::vector<std::shared_ptr<DataChannel>>> incoming;  // by side

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

/// Records the channel's messages and closes on the board under key.
void Watch(const std::shared_ptr<DataChannel>& ch, const std::shared_ptr<Board>& board, const std::string& key) {
  ch->OnMessage([board, key](std::string_view m) { board->Change([&] { board->got[key].emplace_back(m); }); });
  ch->OnClose([board, key] { board->Change([&] { board->closes[key]++; }); });
}

Config TestConfig(base::Logger log = {}) {
  Config c;
  c.local_addresses = {"127.0.0.1"};
  c.log = log.handler() ? log : base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn));
  return c;
}

/// Two connections, "a" offering and "b" answering, wired to each other.
class Pair {
 public:
  explicit Pair(Config cfg = TestConfig()) : board(std::make_shared<Board>()) {
    auto pa = NewPeerConnection(cfg);
    auto pb = NewPeerConnection(cfg);
    EXPECT_TRUE(pa.has_value() && pb.has_value());
    a = *pa;
    b = *pb;
    Wire(a, b, "a");
    Wire(b, a, "b");
  }
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }

  /// Opens the channels from a, negotiates, and waits until the connection
  /// is up on both sides and every channel is open on both.
  std::vector<std::shared_ptr<DataChannel>> Connect(const std::vector<std::string>& labels) {
    std::vector<std::shared_ptr<DataChannel>> out;
    for (const auto& l : labels) {
      auto ch = a->CreateDataChannel(l);
      EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().message());
      if (ch) out.push_back(*ch);
    }
    auto offer = a->CreateOffer();
    EXPECT_TRUE(offer.has_value()) << offer.error().message();
    EXPECT_TRUE(a->SetLocalDescription(SdpType::Offer, *offer));
    EXPECT_TRUE(b->SetRemoteDescription(SdpType::Offer, *offer));
    auto answer = b->CreateAnswer();
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_TRUE(b->SetLocalDescription(SdpType::Answer, *answer));
    EXPECT_TRUE(a->SetRemoteDescription(SdpType::Answer, *answer));
    EXPECT_TRUE(board->Wait([&] {
      return board->incoming["b"].size() == labels.size() && Has(board->states["a"], State::Connected) &&
             Has(board->states["b"], State::Connected);
    })) << "not connected";
    for (auto& ch : out) {
      EXPECT_TRUE(board->Wait([&] { return ch->IsOpen(); })) << ch->Label() << " not open";
    }
    return out;
  }

  /// b's channel with the label.
  std::shared_ptr<DataChannel> Incoming(const std::string& label) {
    return board->Read([&]() -> std::shared_ptr<DataChannel> {
      for (auto& ch : board->incoming["b"])
        if (ch->Label() == label) return ch;
      return nullptr;
    });
  }

  static bool Has(const std::vector<State>& v, State s) { return std::find(v.begin(), v.end(), s) != v.end(); }

  std::shared_ptr<Board> board;
  std::shared_ptr<PeerConnection> a, b;

 private:
  void Wire(const std::shared_ptr<PeerConnection>& self, const std::shared_ptr<PeerConnection>& other,
            const std::string& side) {
    std::weak_ptr<PeerConnection> to = other;
    auto board = this->board;
    self->OnIceCandidate([to](const Candidate& c) {
      if (auto pc = to.lock()) {
        EXPECT_TRUE(pc->AddIceCandidate(c.candidate, c.sdp_mid, c.sdp_mline_index));
      }
    });
    self->OnConnectionState([board, side](State s) { board->Change([&] { board->states[side].push_back(s); }); });
    self->OnDataChannel([board, side](std::shared_ptr<DataChannel> ch) {
      board->Change([&] { board->incoming[side].push_back(ch); });
    });
  }
};

TEST(Rtc, ConnectsAndCarriesMessagesBothWaysInOrder) {
  Pair p;
  auto chans = p.Connect({"ctl"});
  ASSERT_EQ(chans.size(), 1u);
  auto a = chans[0];
  auto b = p.Incoming("ctl");
  ASSERT_TRUE(b);
  Watch(a, p.board, "a");
  Watch(b, p.board, "b");
  constexpr int kCount = 300;
  std::vector<std::string> from_a, from_b;
  for (int i = 0; i < kCount; ++i) {
    from_a.push_back(base::Format("a%d", i));
    from_b.push_back(base::Format("b%d", i) + std::string(i % 50, 'x'));
    ASSERT_TRUE(a->Send(from_a.back()));
    ASSERT_TRUE(b->Send(from_b.back()));
  }
  ASSERT_TRUE(p.board->Wait([&] { return p.board->got["b"].size() == kCount && p.board->got["a"].size() == kCount; }));
  p.board->Read([&] {
    EXPECT_EQ(p.board->got["b"], from_a);
    EXPECT_EQ(p.board->got["a"], from_b);
    return 0;
  });
  p.a->Close();
  p.b->Close();
  ASSERT_TRUE(p.board->Wait([&] { return Pair::Has(p.board->states["a"], State::Closed) && Pair::Has(p.board->states["b"], State::Closed); }));
  p.board->Read([&] {
    for (const char* side : {"a", "b"}) {
      auto& s = p.board->states[side];
      auto conn = std::find(s.begin(), s.end(), State::Connected);
      EXPECT_NE(conn, s.end());
      EXPECT_EQ(std::count(s.begin(), s.end(), State::Closed), 1) << side;
      EXPECT_EQ(s.back(), State::Closed) << side;
    }
    EXPECT_EQ(p.board->closes["a"], 1);
    EXPECT_EQ(p.board->closes["b"], 1);
    return 0;
  });
}

}  // namespace
}  // namespace quenlor::rtc
