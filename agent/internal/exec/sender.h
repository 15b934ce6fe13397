// Sending whole messages to a channel with back-pressure: the sender waits
// while the channel holds `high` bytes or more until the channel reports
// that it drained to `low`, so output is held back rather than lost when a
// client reads slowly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"

namespace quenlor::exec {

/// The default watermarks of exec's senders.
inline constexpr uint64_t kSendHigh = 1u << 20;
inline constexpr uint64_t kSendLow = 256u << 10;

/// One per channel: it owns the channel's low-water callback. Send and
/// Abort may be called from any thread; concurrent Sends keep each message
/// whole.
class FrameSender {
 public:
  FrameSender(peer::DataChannelPtr ch, uint64_t low = kSendLow, uint64_t high = kSendHigh);

  /// Waits for room, then sends the message. Fails with the channel's error,
  /// or with "send aborted" when Abort was called during or before a wait.
  base::Status Send(std::string_view msg);
  /// Waits until the channel holds no more than the low watermark. Fails as
  /// Send does.
  base::Status WaitLow();
  /// Sends without waiting for room (a last word on a channel about to close).
  base::Status SendNow(std::string_view msg) { return ch_->Send(msg); }
  /// Wakes every waiting Send, which then fails; later waits fail at once.
  void Abort();
  bool aborted();

  const peer::DataChannelPtr& channel() const { return ch_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cond;
    bool low = true;
    bool aborted = false;
  };
  peer::DataChannelPtr ch_;
  std::shared_ptr<State> st_;  // shared with the channel's callback
  uint64_t low_, high_;
};

}  // namespace quenlor::exec
