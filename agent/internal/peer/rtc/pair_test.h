// Test helpers: two real peer connections in the test process over
// loopback, "a" offering and "b" answering, their candidates and
// descriptions passed in memory, and a board of what the callbacks saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/peer/rtc/rtc.h"

namespace quenlor::rtc::testing {

using namespace std::chrono_literals;

// Generous: only a hang fails it.
inline constexpr auto kWait = std::chrono::milliseconds(20s);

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

  // All guarded by the board's lock.
  std::map<std::string, std::vector<std::string>> got;  // messages by channel key
  std::map<std::string, int> closes;                    // close callbacks by channel key
  std::map<std::string, std::vector<State>> states;     // by side
  std::map<std::string, std::vector<IceState>> ice_states;  // by side
  std::map<std::string, std::vector<std::shared_ptr<DataChannel>>> incoming;  // by side
  std::map<std::string, std::vector<Candidate>> candidates;                    // by side

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

/// Records the channel's messages and closes on the board under key.
inline void Watch(const std::shared_ptr<DataChannel>& ch, const std::shared_ptr<Board>& board, const std::string& key) {
  ch->OnMessage([board, key](std::string_view m) { board->Change([&] { board->got[key].emplace_back(m); }); });
  ch->OnClose([board, key] { board->Change([&] { board->closes[key]++; }); });
}

inline Config TestConfig() {
  Config c;
  c.local_addresses = {"127.0.0.1"};
  c.log = base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn));
  return c;
}

/// Polls a condition that no callback announces (an object released).
template <typename P>
bool Eventually(P pred, std::chrono::milliseconds limit = kWait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline bool Has(const std::vector<State>& v, State s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class Pair {
 public:
  explicit Pair(Config ca = TestConfig(), Config cb = TestConfig()) : board(std::make_shared<Board>()) {
    auto pa = NewPeerConnection(ca);
    auto pb = NewPeerConnection(cb);
    EXPECT_TRUE(pa.has_value()) << pa.error().message();
    EXPECT_TRUE(pb.has_value()) << pb.error().message();
    if (pa) a = *pa;
    if (pb) b = *pb;
    if (a && b) {
      Wire(a, b, "a");
      Wire(b, a, "b");
    }
  }
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }

  /// Opens the channels from a, negotiates, and waits until the connection
  /// is up on both sides and every channel is open on both.
  std::vector<std::shared_ptr<DataChannel>> Connect(const std::vector<std::string>& labels) {
    std::vector<std::shared_ptr<DataChannel>> out;
    if (!a || !b) return out;
    for (const auto& l : labels) {
      auto ch = a->CreateDataChannel(l);
      EXPECT_TRUE(ch.has_value()) << (ch ? "" : ch.error().message());
      if (ch) out.push_back(*ch);
    }
    auto offer = a->CreateOffer();
    EXPECT_TRUE(offer.has_value()) << offer.error().message();
    if (!offer) return {};
    EXPECT_TRUE(a->SetLocalDescription(SdpType::Offer, *offer));
    EXPECT_TRUE(b->SetRemoteDescription(SdpType::Offer, in_transit ? in_transit(*offer) : *offer));
    auto answer = b->CreateAnswer();
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    if (!answer) return {};
    EXPECT_TRUE(b->SetLocalDescription(SdpType::Answer, *answer));
    EXPECT_TRUE(a->SetRemoteDescription(SdpType::Answer, in_transit ? in_transit(*answer) : *answer));
    EXPECT_TRUE(board->Wait([&] {
      return board->incoming["b"].size() == labels.size() && Has(board->states["a"], State::Connected) &&
             Has(board->states["b"], State::Connected);
    })) << "not connected";
    for (auto& ch : out) EXPECT_TRUE(Eventually([&] { return ch->IsOpen(); })) << ch->Label() << " not open";
    return out;
  }

  /// The channel with the label that the side's far end opened.
  std::shared_ptr<DataChannel> Incoming(const std::string& side, const std::string& label) {
    return board->Read([&]() -> std::shared_ptr<DataChannel> {
      for (auto& ch : board->incoming[side])
        if (ch->Label() == label) return ch;
      return nullptr;
    });
  }

  std::shared_ptr<Board> board;
  std::shared_ptr<PeerConnection> a, b;
  /// When set, what each description becomes on its way to the far side.
  std::function<std::string(const std::string&)> in_transit;

 private:
  void Wire(const std::shared_ptr<PeerConnection>& self, const std::shared_ptr<PeerConnection>& other,
            const std::string& side) {
    // The far connection is held weakly, so that dropping a side's handle
    // really lets it go.
    std::weak_ptr<PeerConnection> to = other;
    auto board = this->board;
    self->OnIceCandidate([to, board, side](const Candidate& c) {
      board->Change([&] { board->candidates[side].push_back(c); });
      if (auto pc = to.lock()) {
        EXPECT_TRUE(pc->AddIceCandidate(c.candidate, c.sdp_mid, c.sdp_mline_index));
      }
    });
    self->OnConnectionState([board, side](State s) { board->Change([&] { board->states[side].push_back(s); }); });
    self->OnIceConnectionState(
        [board, side](IceState s) { board->Change([&] { board->ice_states[side].push_back(s); }); });
    self->OnDataChannel([board, side](std::shared_ptr<DataChannel> ch) {
      board->Change([&] { board->incoming[side].push_back(ch); });
    });
  }
};

}  // namespace quenlor::rtc::testing
