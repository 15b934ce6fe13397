// The channel attached to a background session and the task that sends it
// the session's frames.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quenlor::exec {

struct Execer;
struct Session;

/// The replays in progress share one allowance of stored bytes copied out
/// at once. Thread-safe.
class ReplayShares {
 public:
  explicit ReplayShares(size_t total) : total_(total) {}
  /// What one replay may copy out now: an equal share, at most `most`.
  size_t Share(size_t most) const;
  /// Counts a replay in progress while the guard lives.
  class Turn {
   public:
    explicit Turn(ReplayShares& r) : r_(r) { r_.active_.fetch_add(1, std::memory_order_relaxed); }
    ~Turn() { r_.active_.fetch_sub(1, std::memory_order_relaxed); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ReplayShares& r_;
  };

 private:
  const size_t total_;
  std::atomic<size_t> active_{0};
};

/// One channel attached to a session. Its frames go out on a task of its
/// own with back-pressure: first the replay of the frames stored when it
/// attached, as gzip batches, then the frames that follow it; both are
/// pulled from the session's replay buffer as they go out (the replay a
/// share of `shares` at a time). The process's pumps wait for it only when
/// storing a frame would drop one it has not pulled, and only while it
/// keeps sending; a client that stalls longer than the limit is told to
/// reattach (it then resumes from what the buffer still holds).
class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  /// shares belongs to the registry, which ex keeps alive.
  Attachment(std::shared_ptr<Execer> ex, std::shared_ptr<Session> s, ReplayShares& shares, size_t target,
             size_t group);
  /// Under the session lock: the replay runs from frame first up to (not
  /// including) end, where the live frames begin; full marks a resync.
  void SetReplay(uint64_t first, uint64_t end, bool full);
  /// Under the session lock, after a frame was stored.
  void Stored();
  /// Under the session lock: the next frame this attachment would pull.
  uint64_t NextToPull() const { return next_; }
  /// Under the session lock: a frame it has not pulled was dropped.
  void FellBehind();
  /// Under the session lock: it still sends, so the pumps may wait for it.
  bool Holds();
  /// Messages sent so far; a pump holding for it watches this move.
  uint64_t Progress() const { return progress_.load(std::memory_order_relaxed); }
  /// Ends the task (the channel closed, or a later channel took over).
  void Stop();
  void Start();
  Execer* execer() const { return ex_.get(); }

 private:
  void Run();
  bool SendReplay();
  void GiveUp(const std::string& why);

  std::shared_ptr<Execer> ex_;
  std::shared_ptr<Session> s_;
  ReplayShares& shares_;
  size_t target_, group_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t replay_end_ = 0;  // guarded by the session lock, as next_
  bool replay_full_ = false;
  uint64_t next_ = 0;  // guarded by the session lock
  bool pending_ = false, stopped_ = false, behind_ = false, ended_ = false;
  std::atomic<uint64_t> progress_{0};
};

}  // namespace quenlor::exec
