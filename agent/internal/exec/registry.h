// The registry's internals: one background session's state, and the
// registry that starts their processes, stores their frames within the
// budgets, and attaches the channels that follow them. Not part of the
// package's interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/exec/attachment.h"
#include "agent/internal/exec/frame_buffer.h"
#include "agent/internal/exec/internal.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/exec/watcher.h"
#include "pkg/base/log.h"
#include "quenlor/v1/exec.pb.h"

namespace quenlor::exec {

/// Runs fn on a detached thread of its own.
void RunDetached(std::function<void()> fn);

struct Session {
  std::string id;
  base::Logger log;
  std::mutex mu;
  FrameBuffer frames;
  uint64_t base_seq = 0;
  std::shared_ptr<Attachment> cur;
  std::shared_ptr<StdinPipe> stdin_pipe;
  std::shared_ptr<Canceller> cancel;
  bool done = false;
  std::string dir;
  bool chat = false;
  bool auto_ = false;
  std::vector<std::shared_ptr<Watcher>> watchers;
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  /// With mu: a pump holding its frame back waits here for the attached
  /// client's progress, its going, or the process's cancel.
  std::condition_variable hold_cv;
  /// Wakes held pumps after a change made outside mu.
  void WakeHeld() {
    { std::lock_guard l(mu); }
    hold_cv.notify_all();
  }
};

struct Sessions::Impl : std::enable_shared_from_this<Sessions::Impl> {
  explicit Impl(Limits l) : limits(l) {}
  const Limits limits;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> m;
  std::deque<std::string> done_order;
  std::set<std::string> done_set;
  size_t done_bytes = 0;
  /// Sessions whose process started and has not ended; they share
  /// limits.running_budget.
  std::atomic<size_t> running{0};
  /// The attachments' replays in progress share limits.replay_in_flight.
  ReplayShares replays{limits.replay_in_flight};

  std::mutex block_mu;
  std::string blocked;
  std::mutex hook_mu;
  std::function<void(const std::string&, const std::string&)> chat_start;
  std::function<void(const std::string&)> chat_ended;

  std::string BlockReason();
  /// The session of the id, and whether this call made it; init fills in a
  /// new session before anyone else can find it.
  std::pair<std::shared_ptr<Session>, bool> GetOrCreate(const std::string& id, const base::Logger& log,
                                                         const std::function<void(Session&)>& init = {});
  bool Exists(const std::string& id);
  void Remove(const std::string& id);
  std::shared_ptr<Session> Lookup(const std::string& id);
  std::vector<std::shared_ptr<Session>> Snapshot();

  /// Starts the session's process. The error text is the reason only.
  base::Status Spawn(const std::shared_ptr<Session>& s, Built built);
  void ChatStarted(const std::string& id, const std::string& folder);
  /// The session side of a served channel, until the channel closes.
  void RunSession(const std::shared_ptr<Execer>& ex, const std::string& id, bool chat, bool attach_only,
                  uint64_t resume, Built built);

 private:
  void Waiter(std::shared_ptr<Session> s, std::shared_ptr<Child> child, int out_fd, int err_fd);
  void Pump(const std::shared_ptr<Session>& s, int fd, v1::ExecOutput::Stream stream);
  void EmitFrame(const std::shared_ptr<Session>& s, v1::ExecFrame f, std::vector<std::shared_ptr<Watcher>>* feed);
  /// Under the session lock: storing `size` more bytes would drop a frame
  /// that the attached client, still sending, has not pulled.
  bool WouldDropUnsent(Session& s, size_t size, size_t share);
  /// The memory one running session's frames may take now: its share of
  /// the running budget.
  size_t Share() const;
  /// Under the session lock: with its first `drop` frames dropped and a
  /// frame of `add` bytes stored, the session would keep more than
  /// replay_bytes of frames or take more memory than `share`.
  bool Over(const Session& s, size_t drop, size_t add, size_t share) const;
  /// Brings every running session down to its share, dropping only frames
  /// that its attached client (if any) has already pulled. Takes each
  /// session's lock in turn; call with none held.
  void TrimToShare();
  /// Makes the client's attachment the session's current one, with the
  /// replay from resume. Its task starts at once unless start is false (the
  /// caller then starts it).
  std::shared_ptr<Attachment> Attach(const std::shared_ptr<Session>& s, const std::shared_ptr<Execer>& ex,
                                     uint64_t resume, bool start = true);
  void Detach(const std::shared_ptr<Session>& s, const Execer* ex);
  void MarkDone(const std::string& id);
};

}  // namespace quenlor::exec
