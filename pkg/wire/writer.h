// Package wire: the framed channel writer. It turns one large byte stream into
// channel messages of at most 16 KiB each and holds the writing task back
// while the channel's outgoing buffer is at or above a high watermark, until
// the channel reports that it drained to the low watermark. It knows nothing
// of labels, peers or protocols and depends only on base.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::wire {

/// The largest message a Writer sends.
inline constexpr size_t kChunkSize = 16384;

/// The kind carried by ErrWriterClosed(); test with err.Is(kWriterClosedKind).
inline constexpr std::string_view kWriterClosedKind = "wire.writer_closed";

/// "wire: writer closed": a Write that had to wait found the writer closed.
base::Error ErrWriterClosed();

/// What a Writer writes to. Every peer data channel and every local channel
/// is one. Implementations must be safe to call from several threads.
class Channel {
 public:
  virtual ~Channel() = default;
  /// Bytes accepted by Send and not yet handed to the network.
  virtual uint64_t BufferedAmount() = 0;
  /// Registers the one callback run each time the buffered amount falls to or
  /// below the threshold; a later call replaces it. The callback may run on
  /// any thread. A channel that never buffers may ignore it.
  virtual void OnBufferedAmountLow(uint64_t threshold, std::function<void()> callback) = 0;
  /// Queues one message. The bytes are only borrowed for the call.
  virtual base::Status Send(std::string_view message) = 0;
  /// Queues the messages in order, as Send one after another would; *sent
  /// counts the messages queued, up to the first failure. A channel may
  /// hand them to its transport together.
  virtual base::Status SendMany(std::span<const std::string_view> messages, size_t* sent) {
    *sent = 0;
    for (std::string_view m : messages) {
      if (auto s = Send(m); !s) return s;
      ++*sent;
    }
    return base::Ok();
  }
  /// Sends the bytes that the stream socket fd has ready, up to max, as
  /// messages of at most kChunkSize, moving them from the socket to the
  /// channel's transport without copying them through this process. It waits
  /// for the first byte as a read of fd would. The count sent, 0 once fd's
  /// stream has ended; nullopt from a channel that cannot (the default),
  /// which then has read nothing. One caller at a time.
  virtual std::optional<base::Result<size_t>> SendFrom(int fd, size_t max) {
    (void)fd;
    (void)max;
    return std::nullopt;
  }
};

/// The outcome of Writer::Write: the bytes sent (whole chunks) and the error
/// that stopped the write, if any.
struct WriteResult {
  size_t n = 0;
  std::optional<base::Error> err;
  bool ok() const { return !err.has_value(); }
};

/// Writes a byte stream to a channel in chunks of kChunkSize, waiting before
/// each chunk while the channel holds `high` bytes or more. One writer per
/// channel (the channel keeps one low-water callback). Write and Close may be
/// called from any thread; two concurrent Writes may interleave their chunks.
class Writer {
 public:
  /// Registers the low-water callback with the channel (threshold `low`).
  Writer(std::shared_ptr<Channel> ch, uint64_t low, uint64_t high);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Sends p in chunks; returns the bytes sent and the first error (a failed
  /// Send, or ErrWriterClosed when a wait found the writer closed). Writing
  /// nothing sends nothing.
  WriteResult Write(std::string_view p);

  /// Sends what the stream socket fd has ready, up to max bytes, where the
  /// channel takes them from the socket itself (Channel::SendFrom), after the
  /// same wait as Write; n == 0 without an error: fd's stream has ended.
  /// nullopt from a channel that cannot, and then nothing was read.
  std::optional<WriteResult> WriteFrom(int fd, size_t max);

  /// Wakes every waiting Write, which then fails with ErrWriterClosed. Does
  /// not close the channel. Never fails; closing twice is harmless.
  void Close();

 private:
  base::Status waitBelowHighWater();

  struct State {
    std::mutex mu;
    std::condition_variable cond;
    bool low = true;
    bool closed = false;
  };
  std::shared_ptr<Channel> ch_;
  std::shared_ptr<State> st_;  // shared with the channel's callback, which may outlive the writer
  uint64_t high_;
};

/// A writer over ch with the given watermarks.
std::shared_ptr<Writer> NewWriterWatermarks(std::shared_ptr<Channel> ch, uint64_t low, uint64_t high);

}  // namespace quenlor::wire
