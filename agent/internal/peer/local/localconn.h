// One accepted connection of the local client socket and its channels.
// Internal to the peer layer; ServeLocal (local.h) makes and runs them.
//
// Every frame the agent writes goes into the output queue of its channel id
// (the welcome under id 0). A frame is handed to the socket at once, straight
// from the caller's buffer, when the writer is not on the socket and nothing
// of the same id waits; otherwise it waits in its queue for the connection's
// writer thread, the only task that ever waits on the socket. The writer
// takes from the queues in turn: first the frames that open, acknowledge or
// close a channel and head their queue, then up to one turn of bytes from
// each channel with data, round and round. A channel's own frames keep their
// order (its close follows its data), and a frame is never cut by another.
// So a client that stops reading holds back nobody but the framed writers of
// its own channels, which see the queued bytes as their channel's buffered
// amount, and a small answer waits for at most one turn of each busy channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/local/localsock.h"
#include "pkg/base/fd.h"
#include "pkg/base/log.h"

namespace quenlor::peer {

/// Counts the tasks of a server (connections, writers, delivery tasks) so
/// that the server can wait for them when it stops.
class LocalTasks {
 public:
  void Add();
  void Done();
  /// Waits until no task runs or the time has passed; true when none runs.
  bool WaitIdle(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

/// Limits of one channel's receive queue: a message that finds this many
/// messages or bytes not yet handled waits while the handler makes progress
/// and closes the channel when it makes none (LocalConnOptions::stuck_limit).
inline constexpr size_t kLocalQueueMessages = 1024;
inline constexpr size_t kLocalQueueBytes = 4u << 20;

/// The longest label a client may open a channel with.
inline constexpr size_t kLocalMaxLabel = 256;

/// Limits of one connection; the defaults are the product's.
struct LocalConnOptions {
  /// How long an agent open waits for the client's acknowledgement.
  std::chrono::milliseconds open_wait{10000};
  /// After the client stops sending: the longest the connection stays open
  /// for answers still owed.
  std::chrono::milliseconds drain_limit{30000};
  /// A message for a channel whose receive queue is full waits for room
  /// while the channel's handler keeps finishing messages (back-pressure on
  /// the client, as for any busy channel); when the handler finishes none
  /// for this long, the channel is closed instead, so that the other
  /// channels of the connection are held up no longer than this.
  std::chrono::milliseconds stuck_limit{1000};
  /// Output bytes queued beyond this end the connection; a frame that finds
  /// the queue empty is always taken.
  size_t max_queued = 64u << 20;
  /// The socket's send buffer while a single stream has the connection
  /// (0: the system's default); see kLocalStreamSendBuffer.
  int send_buffer = kLocalStreamSendBuffer;
};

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
  /// socket, and the descriptor that wakes its wait for room.
  struct Relay {
    base::Fd rd, wr, stage_rd, stage_wr, wake;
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
  // relay_->wake once relay_ is made (set under mu_); from then on a drained
  // queue wakes relay_cv_.
  std::atomic<int> relay_wake_{-1};
  std::condition_variable relay_cv_;  // with mu_: the queue drained, or the channel closed
};

/// One accepted connection after its hello.
class LocalConn : public ChannelOpener, public std::enable_shared_from_this<LocalConn> {
 public:
  using OpenHandler = std::function<void(const std::shared_ptr<LocalChannel>&)>;

  /// Takes the descriptor (closed when the last reference goes).
  LocalConn(int fd, base::Logger log, std::shared_ptr<LocalTasks> tasks, LocalConnOptions opts = {})
      : fd_(fd), log_(std::move(log)), tasks_(std::move(tasks)), opts_(opts) {}
  ~LocalConn() override;

  /// Starts the writer task; false (logged) when it cannot be started.
  bool Start();

  base::Result<DataChannelPtr> OpenChannel(std::string_view label) override;

  /// Reads frames until the connection ends, then shuts it down. Channels
  /// the client opens go to on_open on this task. When the client only
  /// stops sending, the connection first finishes what it owes (see
  /// LocalConnOptions::drain_limit).
  void Run(LocalFrameReader& reader, const OpenHandler& on_open);

  /// Ends the connection from outside (the server stops): wakes the reader,
  /// which then shuts down.
  void Abort();
  bool aborting() const { return abort_.load(); }

  /// Queues one frame (see the file comment); never waits on the socket.
  /// Fails when the payload is too large or the connection has ended; a
  /// frame that would take the queue past its limit ends the connection.
  /// ch, when given, is charged with the payload until it is written.
  base::Status WriteFrame(uint8_t kind, uint32_t id, std::string_view payload, LocalChannel* ch = nullptr);
  /// Data frames of id, in order, as WriteFrame one after another would
  /// queue them; those the socket takes at once go out in one system call.
  /// *sent counts the frames taken, up to the first failure.
  base::Status WriteDataFrames(uint32_t id, std::span<const std::string_view> payloads, LocalChannel* ch,
                               size_t* sent);
  /// What WriteDataFromPipe did: the bytes that went or queued, and what a
  /// caller with more bytes has to wait for before the next step.
  struct PipeStep {
    enum class Wait { kNone, kRoom, kQueue };
    size_t sent = 0;
    Wait wait = Wait::kNone;
  };
  /// The pipes of a relay: the stream's bytes, and both ends of the stage.
  struct RelayPipes {
    int data, stage_rd, stage_wr;
  };
  /// Data frames of id from the first left bytes of the pipe (a step of
  /// LocalChannel::SendFrom, under the channel's lock). While the socket is
  /// free and nothing of id waits, they go from the pipe to the socket as
  /// far as its room goes (kRoom: it has none for another frame). While
  /// frames of ch wait for the writer, nothing goes (kQueue). Otherwise, or
  /// when the socket took part of a frame, the bytes are read and queue as
  /// WriteFrame's would.
  base::Result<PipeStep> WriteDataFromPipe(uint32_t id, const RelayPipes& pipes, size_t left, LocalChannel* ch);
  int fd() const { return fd_; }
  const base::Logger& log() const { return log_; }
  const LocalConnOptions& options() const { return opts_; }
  const std::shared_ptr<LocalTasks>& tasks() const { return tasks_; }

  /// For tests: the frames waiting for the writer.
  size_t QueuedFramesForTest();
  /// For tests: SendFrom counts this much more room on the socket than it
  /// has, so that the socket takes part of what it moves.
  void OverstateRoomForTest(size_t n) { room_overstated_.store(n); }

  /// Forgets the channel id (its Close).
  void Forget(uint32_t id);
  /// Counts a hold of a channel; the token's end gives it back.
  std::shared_ptr<void> TakeHold();
  /// Tells a connection that waits to finish that something it waits for
  /// may have changed.
  void NotifyIdle();

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  /// A frame, or its unwritten rest, waiting for the writer.
  struct Out {
    std::string bytes;
    std::shared_ptr<LocalChannel> ch;  // charged with payload, or none
    uint64_t payload = 0;
    bool control = false;  // opens, acknowledges or closes a channel
  };
  /// The frames of one channel id waiting for the writer, oldest first.
  struct OutQueue {
    std::deque<Out> frames;
    size_t off = 0;  // bytes of frames.front() already on the socket
  };
  /// One system call's worth of frames, in the order they go out.
  struct Batch;
  class HoldToken;

  void WriteLoop();
  /// Sizes the socket's send buffer for the traffic; shared: more than one
  /// channel has frames waiting. Called with qmu_ held.
  void FitSendBuffer(bool shared);
  /// FitSendBuffer before a frame of id goes straight onto the socket: it is
  /// shared when the last frame that went so was another channel's and the
  /// socket holds more than the small buffer would. Called with qmu_ held.
  void FitSendBufferForDirect(uint32_t id);
  /// Bounds the next batch by the room left on the socket while its buffer
  /// is small; called by the writer with qmu_ held.
  void FitBatchToRoom(Batch& b);
  /// Picks the frames of the writer's next write; called with qmu_ held.
  void FillBatch(Batch& b);
  /// Takes the n bytes written off the queues and moves the turns on; the
  /// channels to credit go to written. Called with qmu_ held.
  void CommitBatch(const Batch& b, size_t n, std::vector<std::pair<std::shared_ptr<LocalChannel>, uint64_t>>& written);
  /// Queues the unwritten rest of a frame; called with qmu_ held.
  void QueueLocked(uint32_t id, std::string bytes, LocalChannel* ch, uint64_t payload, bool control);
  /// Queues the rest of a frame whose first done bytes the socket took, to
  /// go before anything else; called with qmu_ held.
  void QueuePartialLocked(uint32_t id, const char* header, std::string_view payload, size_t done, LocalChannel* ch,
                          bool control);
  /// Queues the frames of id laid out in the stage (their payload sizes)
  /// whose first went bytes the socket took, the first of them to go before
  /// anything else; false when the stage failed. Called with qmu_ held.
  bool QueueStagedLocked(uint32_t id, int stage, std::span<const size_t> frames, size_t went, LocalChannel* ch);
  /// The socket's send buffer, and the bytes it can take before a write
  /// would wait; nullopt when the system does not say.
  struct SocketRoom {
    size_t buffer = 0, free = 0;
  };
  std::optional<SocketRoom> SocketRoomLocked();
  /// Empties every queue, giving the charged channels to credit.
  std::vector<Out> DropQueuesLocked();
  /// A buffer with room for want bytes, from the spares when one fits.
  std::string TakeSpareLocked(size_t want);
  /// Keeps a written frame's buffer for a later frame, within limits.
  void KeepSpareLocked(std::string&& s);
  void TrimSparesLocked(size_t keep);
  /// Takes qmu_. The lock is not fair: a thread that gives it up and
  /// takes it again at once (a stream's runs of frames) would keep it from a
  /// thread that waits. So a taker first lets those that wait go, and counts
  /// itself among them while it waits.
  std::unique_lock<std::mutex> LockQueue();
  /// Waits until nobody waits for qmu_; called without it.
  void LetWaitersGo();
  /// Whether anybody waits for qmu_, which a holder writing runs of frames
  /// then gives up.
  bool QueueWanted() const { return q_waiting_.load(std::memory_order_relaxed) > 0; }
  /// Ends the connection because the socket failed or the client let too
  /// much pile up; called with qmu_ held.
  void FailLocked(std::string_view why, int err);
  /// The client stopped sending: wait until nothing more is owed.
  void FinishOwed();
  bool NothingOwed();
  void Shutdown();

  const int fd_;
  const base::Logger log_;
  const std::shared_ptr<LocalTasks> tasks_;
  const LocalConnOptions opts_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> eof_{false};  // the client stopped sending
  std::atomic<int> holds_{0};

  std::mutex qmu_;  // guards the output queues and the writer's flags below
  std::condition_variable wcv_;
  std::atomic<int> q_waiting_{0};  // takers of qmu_ waiting for it (see LockQueue)
  std::mutex waiters_mu_;          // with waiters_cv_: q_waiting_ came down to 0
  std::condition_variable waiters_cv_;
  std::unordered_map<uint32_t, OutQueue> outs_;  // ids with frames waiting
  std::deque<uint32_t> turns_;  // the ids of outs_, in the order of their next turn
  bool partial_ = false;        // the head frame of partial_id_ is partly on the socket
  uint32_t partial_id_ = 0;
  size_t q_frames_ = 0;  // frames in outs_
  size_t q_bytes_ = 0;   // bytes in outs_, written ones included
  std::atomic<size_t> room_overstated_{0};
  bool busy_ = false;    // the writer is on the socket
  std::vector<std::string> spare_;  // buffers of written frames, empty
  size_t spare_bytes_ = 0;
  int bulk_buffer_ = 0;  // the socket's send buffer as the system set it
  bool small_buffer_ = false;
  int small_size_ = 0;   // the small send buffer as the system set it
  std::chrono::steady_clock::time_point shared_at_{};
  std::optional<uint32_t> direct_id_;  // whose frame last went straight onto the socket
  bool dead_ = false;    // the socket failed or the connection was ended
  bool stop_ = false;    // the writer is to end
  bool writer_ = false;  // a writer task runs

  std::mutex idle_mu_;  // with idle_cv_: wakes FinishOwed
  std::condition_variable idle_cv_;
  uint64_t idle_gen_ = 0;

  std::mutex mu_;  // guards the fields below
  std::map<uint32_t, std::shared_ptr<LocalChannel>> chans_;
  uint32_t next_id_ = 2;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
};

}  // namespace quenlor::peer
