// One webrtcbin data channel as an rtc::DataChannel. Internal to the
// adapter; the peer connection makes them.
//
// Messages arrive on a GStreamer thread and are queued; a delivery task on
// the callback pool hands them to the message callback one at a time, in
// order, and then runs the close callback after the last of them. A message
// that finds the queue holding max_queue bytes closes the channel instead:
// SCTP gives the receiver no way to slow one channel down without stalling
// the whole association, so a handler that falls that far behind loses its
// channel rather than holding back the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/peer/rtc/rtc.h"
#include "agent/internal/peer/rtc/runtime.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstElement GstElement;
typedef struct _GBytes GBytes;
typedef struct _GSource GSource;

namespace quenlor::rtc {

class ResetGate;

/// Shared by a connection and its channels.
struct ConnLink {
  /// Set on the loop once the connection is being torn down, after which no
  /// channel calls into webrtcbin any more.
  std::atomic<bool> gone{false};
  /// Set once the connection's shutdown has begun: channel ids no longer
  /// matter, so every channel resets its stream itself.
  std::atomic<bool> stopping{false};
  /// The far side's description says it runs this adapter too, which
  /// answers the end message of a closing channel (see Channel::CloseWhenSent).
  std::atomic<bool> far_answers_end{false};
  /// The far side's description says that it, too, leaves the close of a
  /// channel to the side that opened it, and closes one when asked (see
  /// Channel::CloseWhenSent).
  std::atomic<bool> far_closes_by_opener{false};
  /// The connection's webrtcbin; used on the loop only, and only while not
  /// gone.
  GstElement* webrtc = nullptr;
  /// Holds the far side's packets back while webrtcbin takes in a reset
  /// (reset_gate.h); opened for good before the pipeline stops.
  std::shared_ptr<ResetGate> reset_gate;

  /// Told, on a thread of the stack, whenever a channel's SCTP stream has
  /// closed (the connection's shutdown waits for that).
  void StackClosed() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = on_stack_closed;
    }
    if (f) f();
  }
  void OnStackClosed(std::function<void()> f) {
    std::lock_guard lk(mu);
    on_stack_closed = std::move(f);
  }

  /// On the loop: drops the reference that a released channel held on its
  /// stack object. webrtcbin's channel tells of each message that its source
  /// element hands to the association from that element's thread, through a
  /// pointer to the channel that holds no reference; a channel object freed
  /// while messages of it still wait there would be used after it is gone.
  /// So a channel with messages in flight is kept until a later release finds
  /// them gone, or until the pipeline has stopped.
  void Retire(GstWebRTCDataChannel* dc);
  /// On the loop, once the pipeline has stopped: drops every kept channel.
  void ReleaseRetired();
  ~ConnLink();

 private:
  std::mutex mu;
  std::function<void()> on_stack_closed;
  std::vector<GstWebRTCDataChannel*> retired_;  // on the loop only
};

/// A message as the stack handed it over, held without a copy.
class Bytes {
 public:
  explicit Bytes(GBytes* b) : b_(b) {}  ///< takes the reference
  Bytes(Bytes&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bytes& operator=(Bytes&& o) noexcept;
  ~Bytes();
  std::string_view view() const;

 private:
  GBytes* b_;
};

class Channel : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  /// Wraps dc (a reference is taken) and connects to its signals; safe on
  /// any thread, also on the GStreamer thread that announced the channel.
  /// `opened_here`: this side created the channel (else the far side did).
  static std::shared_ptr<Channel> Wrap(Runtime* rt, GstWebRTCDataChannel* dc, std::shared_ptr<ConnLink> link,
                                       base::Logger log, size_t max_queue, bool opened_here);
  ~Channel() override;

  uint64_t BufferedAmount() override;
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> callback) override;
  base::Status Send(std::string_view message) override;
  base::Status Close() override;
  std::string Label() const override { return label_; }
  void OnClose(std::function<void()> callback) override;
  void OnMessage(std::function<void(std::string_view message)> callback) override;
  void OnOpen(std::function<void()> callback) override;
  bool IsOpen() const override;

  /// The connection is going away: the channel closes without calling into
  /// webrtcbin; no Send is in progress once this returns.
  void ConnectionGone();
  /// True once webrtcbin reported the channel closed (both sides have reset
  /// their streams) or failed.
  bool StackClosed() const { return stack_closed_; }

 private:
  friend struct ChannelSignals;
  Channel(Runtime* rt, GstWebRTCDataChannel* dc, std::shared_ptr<ConnLink> link, base::Logger log, size_t max_queue,
          bool opened_here);

  // Signal handlers, on GStreamer threads.
  void HandleOpen();
  void HandleClose();
  void HandleError(const std::string& why);
  /// Takes the message's reference.
  void HandleMessage(GBytes* bytes);
  /// A text message: the end message, its answer and the close request when
  /// the far side runs this adapter (whose own messages are all binary),
  /// else a message.
  void HandleText(const char* text);
  void HandleLow();
  /// The channel's SCTP stream (-1 before it has one).
  int StreamId() const;

  /// Marks the channel closed; queued messages are dropped unless `deliver`
  /// (the far side closed: what it sent first is still handed over). True
  /// when this call closed it.
  bool MarkClosed(bool deliver);
  /// Starts the delivery task when there is something to deliver.
  void ScheduleLocked();
  void Deliver();
  /// Asks webrtcbin, on the loop, to close the channel once the far side
  /// has what was sent on it.
  void CloseStack();
  /// On the loop: closes the channel in webrtcbin once the far side has
  /// everything sent on it. A far side on this adapter is sent the end
  /// message and answers it once everything before it has left its stack
  /// (its SCTP decoder drops what it still holds for a stream that is
  /// reset); any other far side gets the reset once the SCTP encoder has
  /// passed every byte to the association, which delivers them before the
  /// reset. At the deadline (a far side that stopped reading) it closes
  /// regardless.
  void CloseWhenSent(std::chrono::steady_clock::time_point deadline);
  /// On the loop: asks webrtcbin to close the channel, once.
  void FinishClose();
  /// On the loop: a timer that runs CloseWhenSent(deadline) after ms
  /// milliseconds and holds the channel until then; the caller owns the
  /// returned reference.
  GSource* After(unsigned ms, std::chrono::steady_clock::time_point deadline);
  /// On the loop: drops the wait for the end message's answer.
  void CancelEndWait();
  /// CancelEndWait, from any thread.
  void ReleaseEndWait();

  Runtime* const rt_;
  GstWebRTCDataChannel* const dc_;
  const std::shared_ptr<ConnLink> link_;
  const base::Logger log_;
  const size_t max_queue_;
  const bool opened_here_;
  const std::string label_;

  // Held while a message goes into webrtcbin, so that the connection's
  // teardown finds no Send in progress.
  std::mutex send_mu_;
  bool empty_form_ = false;  // under send_mu_: empty messages are mended on their way out
  std::atomic<bool> closed_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> stack_closed_{false};
  std::atomic<uint64_t> sent_bytes_{0};  // every message handed to webrtcbin
  std::atomic<bool> end_answered_{false};  // the far side answered the end message
  // Loop only.
  bool end_sent_ = false;           // the end message went out
  bool close_asked_ = false;        // the close request went out
  bool stack_close_asked_ = false;  // the close went to webrtcbin (or was not needed)
  GSource* end_wait_ = nullptr;     // the deadline of the wait for the answer

  mutable std::mutex mu_;  // guards everything below
  std::deque<Bytes> queue_;
  size_t queued_bytes_ = 0;
  bool scheduled_ = false;     // a delivery task is queued or running
  bool open_pending_ = false;  // the open callback is owed
  bool close_pending_ = false;  // closed, the close callback not yet run
  bool finished_ = false;       // the close callback ran (or was handed out)
  bool low_pending_ = false;    // a low-water callback is queued
  std::shared_ptr<const std::function<void(std::string_view)>> on_message_;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::shared_ptr<const std::function<void()>> on_low_;
};

}  // namespace quenlor::rtc
