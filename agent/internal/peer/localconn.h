// One accepted connection of the local client socket and its channels.
// Internal to the peer layer; ServeLocal (local.h) makes and runs them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/localsock.h"
#include "pkg/base/log.h"

namespace quenlor::peer {

/// Counts the tasks of a server (connections, delivery tasks) so that the
/// server can wait for them when it stops.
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

/// Limits of one channel's receive queue: the connection's reader waits
/// while a channel holds this many messages or bytes not yet handled.
inline constexpr size_t kLocalQueueMessages = 1024;
inline constexpr size_t kLocalQueueBytes = 4u << 20;

class LocalConn;

/// One channel of a local connection. Messages from the client are queued
/// and handed to the message callback on a delivery task of the channel's
/// own, one at a time and in order; the task stays a few seconds after the
/// queue empties so that a busy channel does not start a thread per message.
class LocalChannel : public DataChannel, public std::enable_shared_from_this<LocalChannel> {
 public:
  LocalChannel(std::shared_ptr<LocalConn> conn, uint32_t id, std::string label)
      : conn_(std::move(conn)), id_(id), label_(std::move(label)) {}

  uint64_t BufferedAmount() override { return 0; }
  base::Status Close() override;
  std::string Label() const override { return label_; }
  void OnBufferedAmountLow(uint64_t, std::function<void()>) override {}
  void OnClose(std::function<void()> callback) override;
  void OnMessage(std::function<void(std::string_view)> callback) override;
  base::Status Send(std::string_view message) override;

  uint32_t id() const { return id_; }

  /// Queues a message from the client, waiting while the queue is full.
  /// False when the wait was given up (channel closed, connection ending).
  bool Deliver(std::string message);
  /// Marks the channel closed from the client's side (its close frame, or
  /// the end of the connection): nothing is written. Messages already queued
  /// are still handed to the handler, in order, and the close callback runs
  /// after them. True when this call closed it.
  bool MarkClosed();

 private:
  /// Drops the callbacks and the queue under the lock; gives the close
  /// callback to run outside it.
  std::function<void()> DropLocked();
  void StartDrainLocked();
  void Drain();

  std::shared_ptr<LocalConn> conn_;
  const uint32_t id_;
  const std::string label_;

  std::mutex mu_;
  std::condition_variable room_, work_;
  std::shared_ptr<const std::function<void(std::string_view)>> on_msg_;
  std::function<void()> on_close_;
  std::deque<std::string> queued_;
  size_t queued_bytes_ = 0;
  bool draining_ = false;
  bool closed_ = false;
  bool close_after_drain_ = false;  // closed by the client; the delivery task finishes the close
};

/// One accepted connection after its hello.
class LocalConn : public ChannelOpener, public std::enable_shared_from_this<LocalConn> {
 public:
  using OpenHandler = std::function<void(const std::shared_ptr<LocalChannel>&)>;

  /// Takes the descriptor (closed when the last reference goes).
  LocalConn(int fd, base::Logger log, std::shared_ptr<LocalTasks> tasks)
      : fd_(fd), log_(std::move(log)), tasks_(std::move(tasks)) {}
  ~LocalConn() override;

  base::Result<DataChannelPtr> OpenChannel(std::string_view label) override;

  /// Reads frames until the connection ends, then shuts it down. Channels
  /// the client opens go to on_open on this task.
  void Run(LocalFrameReader& reader, const OpenHandler& on_open);

  /// Ends the connection from outside (the server stops): wakes the reader,
  /// which then shuts down.
  void Abort();
  bool aborting() const { return abort_.load(); }

  /// 0 or the errno of the failed write; EMSGSIZE for a payload too large.
  int WriteFrame(uint8_t kind, uint32_t id, std::string_view payload);
  const base::Logger& log() const { return log_; }
  int fd() const { return fd_; }
  const std::shared_ptr<LocalTasks>& tasks() const { return tasks_; }

  /// Forgets the channel id (its Close).
  void Forget(uint32_t id);

 private:
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  void Shutdown();

  const int fd_;
  const base::Logger log_;
  const std::shared_ptr<LocalTasks> tasks_;
  std::atomic<bool> abort_{false};

  std::mutex wmu_;  // every frame is written under it

  std::mutex mu_;  // guards the fields below
  std::map<uint32_t, std::shared_ptr<LocalChannel>> chans_;
  uint32_t next_id_ = 2;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;
  bool closed_ = false;
};

}  // namespace quenlor::peer
