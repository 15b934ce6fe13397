// One screen on one terminal session: a bounded queue of output and a
// sender thread that streams it to the screen's channel with back-pressure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/term/channel.h"
#include "agent/internal/term/tasks.h"

namespace quenlor::term {

/// Output waiting for a screen beyond this is not queued: the screen is
/// disconnected instead and replays the scrollback when it comes back.
inline constexpr size_t kMaxPending = 8u << 20;
/// The channel watermarks of an attachment's writer.
inline constexpr uint64_t kLowWater = 1u << 20;
inline constexpr uint64_t kHighWater = 4u << 20;
/// Output pieces up to this size may be written by whoever hands them over
/// (Claim), when nothing of the screen is queued: what a keystroke echoes.
inline constexpr size_t kDirectMax = 4u << 10;

/// Thread-safe. Nothing here waits on the channel but the sender, which runs
/// on a task of its own: closing the channel runs on a task too, and so does
/// a close caused by an overflow (Send is called under the session's lock,
/// where closing, which may call back into the manager, must not happen).
class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  /// Makes the attachment and starts its sender.
  static std::shared_ptr<Attachment> Make(std::shared_ptr<Channel> ch, std::string client, uint32_t cols,
                                          uint32_t rows, Tasks tasks);
  ~Attachment();

  /// Queues a copy of p. False when refused: closed, finishing, or over the
  /// bound (the attachment is then closed on a task). Never blocks.
  bool Send(std::string_view p);
  /// Queues the piece itself, which the screens of a session share.
  bool Send(const std::shared_ptr<const std::string>& piece);
  /// Claims the next write for the caller, who then writes the piece of n
  /// bytes with WriteClaimed, outside its locks, in place of Send: only when
  /// nothing is queued or being written and the piece goes out without
  /// waiting for the channel to drain (n up to kDirectMax). False: Send it.
  bool Claim(size_t n);
  /// Writes a claimed piece; a failed write closes the attachment on a task,
  /// as one of the sender does.
  void WriteClaimed(std::string_view p);
  /// Closes at once (once): drops the queue and closes the writer; the
  /// channel is closed on a task, so this never waits on it.
  void Close();
  /// Sends what is queued, then closes.
  void Finish();
  bool Closed() const;
  /// Whether the sender is asleep, waiting for work (tests wait for this to
  /// hand work over at that moment).
  bool SenderWaits() const;
  /// Called (on the attachment's own task) when it closed itself: its queue
  /// overflowed or a write to the channel failed.
  void SetOnLost(std::function<void()> fn);

  const std::shared_ptr<Channel>& channel() const { return ch_; }
  const std::string& client() const { return client_; }
  /// The size this screen wants; guarded by the session's lock.
  uint32_t cols, rows;

 private:
  Attachment(std::shared_ptr<Channel> ch, std::string client, uint32_t cols, uint32_t rows, Tasks tasks);
  void Run();
  void Lost();

  std::shared_ptr<Channel> ch_;
  std::shared_ptr<wire::Writer> w_;
  std::string client_;
  Tasks tasks_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t pending_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  bool writing_ = false;  // a piece is being written (by the sender or a claimer)
  bool sender_waits_ = false;
  std::function<void()> on_lost_;
};

}  // namespace quenlor::term
