// The output side of one local connection: its queues of frames and the
// writer task. Internal to the peer layer; each LocalConn (localconn.h) has
// one.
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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/threads.h"

namespace quenlor::peer {

class LocalChannel;
class LocalConn;

/// The output queues of one connection and its writer task. It belongs to
/// its connection, whose socket, logger and limits it uses, and which it
/// tells when its queues empty or the socket fails (LocalConn::NotifyIdle).
class LocalWriter {
 public:
  /// The frames laid out in a relay's stage pipe for one write to the socket.
  static constexpr size_t kStageFrames = 16;

  explicit LocalWriter(LocalConn& conn);

  /// Starts the writer task, which keeps owner alive until it ends; false
  /// (logged) when it cannot be started.
  bool Start(std::shared_ptr<LocalConn> owner);
  /// Ends the writer task, shuts the socket down and joins the task; the
  /// frames still queued are dropped and their channels credited. Not called
  /// on the writer task.
  void Stop();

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

  /// True once the socket failed or the connection was ended.
  bool Dead();
  /// True when no frame waits and the writer is not on the socket.
  bool Idle();

  /// For tests: the frames waiting for the writer.
  size_t QueuedFramesForTest();
  /// For tests: SendFrom counts this much more room on the socket than it
  /// has, so that the socket takes part of what it moves.
  void OverstateRoomForTest(size_t n) { room_overstated_.store(n); }

 private:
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

  LocalConn& conn_;
  const int fd_;  // the connection's socket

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

  base::ThreadSet task_;  // the writer task; last, so that it goes first
};

}  // namespace quenlor::peer
