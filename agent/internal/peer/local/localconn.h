// One accepted connection of the local client socket and its channels.
// Internal to the peer layer; ServeLocal (local.h) makes and runs them. The
// channels are localchannel.h's, the frames the agent writes go through the
// connection's writer (localwriter.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/local/localchannel.h"
#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwriter.h"
#include "pkg/base/log.h"

namespace quenlor::peer {

class LocalTasks;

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

  /// The connection's output: every frame to the client goes through it.
  LocalWriter& writer() { return writer_; }
  int fd() const { return fd_; }
  const base::Logger& log() const { return log_; }
  const LocalConnOptions& options() const { return opts_; }
  const std::shared_ptr<LocalTasks>& tasks() const { return tasks_; }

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
  class HoldToken;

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

  LocalWriter writer_{*this};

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
