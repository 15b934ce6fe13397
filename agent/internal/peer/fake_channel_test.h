// Test doubles of the peer layer's channels: an in-memory DataChannel that
// records what is sent and lets the test deliver messages and close it, an
// opener that makes such channels, and a log handler that keeps records.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/log.h"

namespace quenlor::peer::testing {

class FakeChannel : public DataChannel {
 public:
  explicit FakeChannel(std::string label = "ctl") : label_(std::move(label)) {}

  uint64_t BufferedAmount() override { return buffered.load(); }
  base::Status Close() override {
    std::function<void()> cb, closing;
    {
      std::lock_guard l(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      closing = whenClosed_;
      cb = std::move(onClose_);
      // A closed channel drops its callbacks (the contract of DataChannel).
      onClose_ = nullptr;
      onMessage_ = nullptr;
      onLow_ = nullptr;
    }
    if (closing) closing();
    if (cb) cb();
    return base::Ok();
  }
  /// Runs fn when this side closes the channel, before its close callback:
  /// what the client would see at the moment the close reaches it.
  void WhenClosed(std::function<void()> fn) {
    std::lock_guard l(mu_);
    whenClosed_ = std::move(fn);
  }
  std::string Label() const override { return label_; }
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
    std::lock_guard l(mu_);
    lowThreshold_ = threshold;
    onLow_ = std::move(cb);
  }
  void OnClose(std::function<void()> cb) override {
    {
      std::lock_guard l(mu_);
      if (!closed_) {
        onClose_ = std::move(cb);
        return;
      }
    }
    if (cb) cb();  // already closed: runs at once
  }
  void OnMessage(std::function<void(std::string_view)> cb) override {
    std::lock_guard l(mu_);
    if (!closed_) onMessage_ = std::move(cb);
  }
  base::Status Send(std::string_view m) override {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail("channel closed");
    if (failSends > 0) {
      failSends--;
      return base::Fail("send refused");
    }
    if (maxMessage && m.size() > maxMessage) return base::Fail("message too large");
    sent_.emplace_back(m);
    return base::Ok();
  }

  /// A token counted in Holds() until it is released.
  std::shared_ptr<void> Hold() override {
    struct Token {
      explicit Token(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { (*count)++; }
      ~Token() { (*count)--; }
      std::shared_ptr<std::atomic<int>> count;
    };
    return std::make_shared<Token>(holds_);
  }
  /// Hold tokens taken and not yet released.
  int Holds() const { return holds_->load(); }

  /// Delivers one message as the channel's delivery task would.
  void Deliver(std::string_view m) {
    std::function<void(std::string_view)> cb;
    {
      std::lock_guard l(mu_);
      cb = onMessage_;
    }
    if (cb) cb(m);
  }
  /// Sets the buffered amount as the transport would while it drains, and
  /// runs the low-water callback when the amount falls to its threshold.
  void SetBuffered(uint64_t n) {
    uint64_t was = buffered.exchange(n);
    std::function<void()> cb;
    {
      std::lock_guard l(mu_);
      if (was > lowThreshold_ && n <= lowThreshold_) cb = onLow_;
    }
    if (cb) cb();
  }
  std::vector<std::string> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  size_t SentCount() const {
    std::lock_guard l(mu_);
    return sent_.size();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  bool HasMessageCallback() const {
    std::lock_guard l(mu_);
    return static_cast<bool>(onMessage_);
  }

  std::atomic<uint64_t> buffered{0};
  std::atomic<int> failSends{0};   ///< refuse this many sends
  std::atomic<size_t> maxMessage{0};  ///< refuse messages larger than this (0: any size)

 private:
  const std::string label_;
  mutable std::mutex mu_;
  bool closed_ = false;
  uint64_t lowThreshold_ = 0;
  std::function<void()> onLow_, onClose_, whenClosed_;
  std::function<void(std::string_view)> onMessage_;
  std::vector<std::string> sent_;
  // Shared with the tokens, which may outlive the channel.
  std::shared_ptr<std::atomic<int>> holds_ = std::make_shared<std::atomic<int>>(0);
};

class FakeOpener : public ChannelOpener {
 public:
  base::Result<DataChannelPtr> OpenChannel(std::string_view label) override {
    std::lock_guard l(mu_);
    labels_.emplace_back(label);
    if (fail) return base::Fail("data channel did not open in time");
    auto ch = std::make_shared<FakeChannel>(std::string(label));
    ch->buffered = bufferedOnOpen;
    ch->failSends = failSendsOnOpen;
    opened_.push_back(ch);
    return ch;
  }
  std::vector<std::shared_ptr<FakeChannel>> Opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }
  std::vector<std::string> Labels() const {
    std::lock_guard l(mu_);
    return labels_;
  }

  bool fail = false;
  uint64_t bufferedOnOpen = 0;
  int failSendsOnOpen = 0;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
  std::vector<std::shared_ptr<FakeChannel>> opened_;
};

/// Keeps every record's level and message.
class RecordingHandler : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    std::lock_guard l(mu_);
    records_.push_back({r.level, std::string(r.msg)});
  }
  bool Has(base::Level level, std::string_view msg) const {
    std::lock_guard l(mu_);
    for (auto& [lv, m] : records_)
      if (lv == level && m == msg) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<base::Level, std::string>> records_;
};

}  // namespace quenlor::peer::testing
