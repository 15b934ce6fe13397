// A channel for tests: records what it was sent, reports a buffered amount
// the test chooses, and can be closed from either side.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "agent/internal/term/channel.h"

namespace quenlor::term {

class TestChannel : public Channel {
 public:
  /// stuck: the channel never drains, as a screen that stopped reading.
  /// keep: how many of the last bytes sent are kept for Got and WaitFor.
  explicit TestChannel(bool stuck = false, size_t keep = SIZE_MAX) : stuck_(stuck), keep_(keep) {}

  uint64_t BufferedAmount() override {
    std::lock_guard lk(mu_);
    return stuck_ ? buffered_ : 0;
  }
  base::Status Close() override {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      cb = std::move(on_close_);
    }
    cv_.notify_all();
    if (cb) cb();
    return base::Ok();
  }
  void OnBufferedAmountLow(uint64_t, std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    low_ = std::move(cb);
  }
  base::Status Send(std::string_view msg) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return base::Fail("test channel closed");
      if (msg.size() > max_message_) max_message_ = msg.size();
      got_.append(msg);
      if (got_.size() > 2 * keep_) got_.erase(0, got_.size() - keep_);
      buffered_ += msg.size();
    }
    cv_.notify_all();
    return base::Ok();
  }
  bool OnClose(std::function<void()> cb) override {
    std::lock_guard lk(mu_);
    on_close_ = std::move(cb);
    return true;
  }
  bool SendNeverWaits() const override { return true; }

  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t MaxMessage() {
    std::lock_guard lk(mu_);
    return max_message_;
  }
  /// Waits until what was sent contains s.
  bool WaitFor(const std::string& s, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return got_.find(s) != std::string::npos; });
  }
  bool WaitClosed(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_;
  size_t keep_;
  bool closed_ = false;
  uint64_t buffered_ = 0;
  size_t max_message_ = 0;
  std::string got_;
  std::function<void()> on_close_;
  std::function<void()> low_;
};

}  // namespace quenlor::term
