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
#include <vector>

namespace quenlor::exec {

struct Execer;
struct Session;

/// One channel attached to a session. Its frames go out on a task of its
/// own with back-pressure: first the replay taken when it attached, then the
/// stored frames that follow it, pulled from the session's replay buffer as
/// they come. The process's pumps wait for it only when storing a frame
/// would drop one it has not pulled, and only while it keeps sending; a
/// client that stalls longer than the limit is told to reattach (it then
/// resumes from what the buffer still holds).
class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  Attachment(std::shared_ptr<Execer> ex, std::shared_ptr<Session> s, size_t target, size_t group);
  /// Under the session lock: the replay of frames starting at base, and the
  /// number of the first frame to follow it.
  void SetReplay(std::vector<std::string> frames, uint64_t base, bool full, uint64_t next);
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
  size_t target_, group_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> replay_;
  uint64_t replay_base_ = 0;
  bool replay_full_ = false;
  uint64_t next_ = 0;  // guarded by the session lock
  bool pending_ = false, stopped_ = false, behind_ = false, ended_ = false;
  std::atomic<uint64_t> progress_{0};
};

}  // namespace quenlor::exec
