// One channel of a local connection: the receive queue and delivery task of
// the client's messages, and the frames it hands to its connection's writer
// (localwriter.h). Internal to the peer layer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/stop.h"
#include "pkg/base/waiter.h"

namespace quenlor::peer {

/// Limits of one channel's receive queue: a message that finds this many
/// messages or bytes not yet handled waits while the handler makes progress
/// and closes the channel when it makes none (LocalConnOptions::stuck_limit).
inline constexpr size_t kLocalQueueMessages = 1024;
inline constexpr size_t kLocalQueueBytes = 4u << 20;

class LocalConn;

/// One channel of a local connection. Messages from the client are queued
/// and handed to the message callback on a delivery task of the channel's
/// own, one at a time and in order; the task stays a few seconds after the
/// queue empties so that a busy channel does not start a thread per message.
/// Send and Close only queue their frame: neither waits on the socket.
class LocalChannel : public DataChannel, public std::enable_shared_from_this<LocalChannel> {
 public:
  LocalChannel(std::shared_ptr<LocalConn> conn, uint32_t id, std::string label)
      : conn_(std::move(conn)), id_(id), label_(std::move(label)) {}

  /// Payload bytes of this channel's frames still in the connection's queue.
  uint64_t BufferedAmount() override { return buffered_.load(); }
  base::Status Close() override;
  std::string Label() const override { return label_; }
  /// The callback runs on the connection's writer task when the buffered
  /// amount falls from above the threshold to it or below.
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> callback) override;
  void OnClose(std::function<void()> callback) override;
  void OnMessage(std::function<void(std::string_view)> callback) override;
  /// The quick handler runs on the connection's reader, for a message that
  /// finds nothing of the channel waiting or being handled.
  void OnQuickMessage(std::function<bool(std::string_view)> callback) override;
  /// Runs where the handler of OnQuickMessage would, in its place.
  void OnQuickMessageTake(std::function<bool(std::string&)> callback) override;
  /// Offered the connection's large data frames of this channel on its reader.
  void OnQuickSplice(std::function<Spliced(int, size_t)> callback) override;
  /// Queues one data frame; it fails once the channel is closed. Send and
  /// Close queue under the channel's lock, so no data follows the close.
  base::Status Send(std::string_view message) override;
  /// Queues data frames as Send one after another would, as many as the
  /// socket takes at once in one system call.
  base::Status SendMany(std::span<const std::string_view> messages, size_t* sent) override;
  /// Moves the bytes of the socket fd to the client through a pipe of the
  /// channel's own (see wire::Channel::SendFrom): while the connection's
  /// socket is free and has room, each frame's payload goes from fd to it
  /// inside the system; while the writer task has frames of this channel
  /// (or is on the socket) the bytes are read and queue as Send's do. Waits
  /// for room, or for this channel's queued frames to go, without holding
  /// the channel, so a close is never held up and ends the wait.
  std::optional<base::Result<size_t>> SendFrom(int fd, size_t max) override;
  /// While the token lives, a connection whose client stopped sending stays
  /// open for this channel's answers (up to LocalConnOptions::drain_limit).
  std::shared_ptr<void> Hold() override;

  uint32_t id() const { return id_; }

  enum class Delivery { kQueued, kHandled, kDropped, kFull };
  /// Hands over a message from the client: to the quick handler at once
  /// when it takes it (kHandled; the message, or the string a taking
  /// handler swapped in, is left to the caller, whose buffer is then used
  /// again), else into the queue (moved out of
  /// message). While the queue is at a limit it waits for room as long as
  /// the handler finishes a message at least every stuck_limit. kDropped:
  /// the channel is closed (or the connection ends); kFull: the handler is
  /// stuck and the message was not taken.
  Delivery Deliver(std::string& message, std::chrono::milliseconds stuck_limit);
  /// Offers the payload of a data frame, still on the socket fd, to the
  /// splice handler when nothing of the channel waits or is being handled:
  /// what it moved off the socket, and whether it takes more once the
  /// socket has bytes (nothing moved: the frame is read as usual).
  Spliced TakeFromSocket(int fd, size_t len);
  /// Marks the channel closed from the client's side (its close frame, or
  /// the end of the connection): nothing is written. Messages already queued
  /// are still handed to the handler, in order, and the close callback runs
  /// after them. True when this call closed it.
  bool MarkClosed();
  /// Closes the channel from the agent's side because its receive queue is
  /// full: the queue is dropped, a close frame is written, and the close
  /// callback runs once the message being handled (if any) is done.
  void CloseFull();
  /// True when no message is being handled and none waits for a handler.
  bool Idle();

  /// The writer handed this many payload bytes of the channel to the socket
  /// (or dropped them with the connection).
  void Drained(uint64_t n);
  /// Counts payload bytes queued for the channel.
  void Queued(uint64_t n) { buffered_.fetch_add(n); }

 private:
  /// Drops the callbacks and the queue under the lock; gives the close
  /// callback to run outside it.
  std::function<void()> DropLocked();
  void StartDrainLocked();
  void Drain();
  /// Wakes a SendFrom waiting for room or for the queue; the channel closed.
  void WakeRelayLocked();
  /// Empties the relay's pipe of n bytes nobody will send.
  void DropRelayed(size_t n);

  /// The pipe of SendFrom, the stage where its frames are laid out for the
  /// socket, and the waiter of its wait for room, which the channel's close
  /// ends.
  struct Relay {
    base::Fd rd, wr, stage_rd, stage_wr;
    base::Stop closed;
    base::Waiter waiter{closed};
  };
  /// A relay whose stage has room for a step; nullptr when the system gives
  /// no such pipes.
  static std::unique_ptr<Relay> MakeRelay();

  std::shared_ptr<LocalConn> conn_;
  const uint32_t id_;
  const std::string label_;

  std::atomic<uint64_t> buffered_{0};
  std::mutex low_mu_;  // guards the two fields below; taken last
  uint64_t low_threshold_ = 0;
  std::shared_ptr<const std::function<void()>> on_low_;

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;  // a message was handled, or the channel closed
  uint64_t handled_ = 0;          // messages the handler has finished
  std::shared_ptr<const std::function<void(std::string_view)>> on_msg_;
  std::shared_ptr<const std::function<bool(std::string_view)>> on_quick_;
  std::shared_ptr<const std::function<bool(std::string&)>> on_take_;
  std::shared_ptr<const std::function<Spliced(int, size_t)>> on_splice_;
  std::function<void()> on_close_;
  std::deque<std::string> queued_;
  size_t queued_bytes_ = 0;
  std::string spare_;  // the buffer of a handled message, for the reader's next one
  bool draining_ = false;
  bool in_handler_ = false;
  bool closed_ = false;
  bool close_after_drain_ = false;  // the delivery task finishes the close

  std::mutex relay_mu_;  // one SendFrom at a time; taken before mu_
  std::unique_ptr<Relay> relay_;  // made by the first SendFrom
  // Set once relay_ is made (under mu_); from then on a drained queue wakes
  // relay_cv_.
  std::atomic<bool> relay_made_{false};
  std::condition_variable relay_cv_;  // with mu_: the queue drained, or the channel closed
};

}  // namespace quenlor::peer
