// Pieces shared by the exec channel, the background sessions and the
// agent-started turns; not part of the package's interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/exec/sender.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/exec/spawn.h"
#include "pkg/base/log.h"
#include "quenlor/v1/exec.pb.h"

namespace quenlor::exec {

/// A chat process: the first argument is "@claude-bridge" or "@pi-adapter".
bool IsChatProcess(const std::vector<std::string>& argv);

/// Kills a command's process once it runs; cancelling before the start
/// makes the start kill it at once. Thread-safe, idempotent.
class Canceller {
 public:
  void Cancel();
  /// Binds the started child (killing it when already cancelled).
  void Bind(std::shared_ptr<Child> child);
  bool canceled();

 private:
  std::mutex mu_;
  bool canceled_ = false;
  std::shared_ptr<Child> child_;
};

/// What a start asks for.
struct StartReq {
  std::vector<std::string> argv;
  std::string cwd;
  std::string session_id;
  bool attach_only = false;
};

/// A built, not started command and its cancel.
struct Built {
  Cmd cmd;
  std::shared_ptr<Canceller> cancel = std::make_shared<Canceller>();
};

/// The command for a start: folder, sentinel rewrite, environment, program.
base::Result<Built> BuildCmd(const Config& cfg, const StartReq& req);

/// The program for a first argument, argv[0] kept as written: the POSIX
/// shell layer's mapping when it takes the name (and, for a path, names that
/// same file), else LookPath with the arguments and environment unchanged.
base::Result<Cmd> ResolveProgram(const std::string& first, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env);

/// Writes all of p to fd without SIGPIPE ending the process.
bool WriteAllFd(int fd, std::string_view p);

/// A process's standard input, written and closed by several tasks.
class StdinPipe {
 public:
  explicit StdinPipe(int fd) : fd_(fd) {}
  ~StdinPipe() { Close(); }
  /// False when the write failed or the pipe is closed.
  bool Write(std::string_view p);
  void Close();

 private:
  std::mutex mu_;
  int fd_;
};

/// The state of one served channel.
struct Execer : std::enable_shared_from_this<Execer> {
  Execer(peer::DataChannelPtr ch, Config c, base::Logger l);

  peer::DataChannelPtr dc;
  Config cfg;
  base::Logger log;
  FrameSender sender;
  /// Taken when the channel is served, so the run keeps it alive.
  std::shared_ptr<Sessions::Impl> reg;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> msgs;  ///< at most kQueue messages
  bool done = false;
  std::shared_ptr<Canceller> on_done;  ///< cancelled when the channel closes (ephemeral)

  static constexpr size_t kQueue = 8;

  /// From the channel's delivery task: waits for room or the close.
  void Push(std::string_view m);
  /// The next message, or nullopt once the channel closed.
  std::optional<std::string> Pop();
  void RaiseDone();
  bool Done();
  /// Sends an error frame and closes the channel.
  void Fail(const std::string& message);
  Sessions::Impl& registry() { return *reg; }
};

/// Encodes a frame; "" when it cannot be encoded.
std::string Encode(const v1::ExecFrame& f);

struct ReplayChunk {
  std::string gz;
  size_t n = 0;
};
/// gzip (default level) of each frame as a 4-byte big-endian length and its bytes.
std::string GzipFrames(const std::vector<std::string>& frames, size_t from, size_t to);
/// The frames cut into groups of at most group_raw raw bytes, each
/// compressed and halved (first half the smaller) while over target and
/// holding more than one frame.
std::vector<ReplayChunk> PackReplay(const std::vector<std::string>& frames, size_t target, size_t group_raw);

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

struct Watcher {
  std::mutex mu;
  std::function<void(std::string_view)> on_out;
  std::function<void()> on_exit;
  bool ended = false;
  void Out(std::string_view p);
  void Exit();
  void Stop();
};

struct Session {
  std::string id;
  base::Logger log;
  std::mutex mu;
  std::deque<std::string> frames;
  uint64_t base_seq = 0;
  size_t buf_bytes = 0;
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
  bool WouldDropUnsent(Session& s, size_t size, size_t limit);
  /// The stored bytes one running session may keep now: its share of the
  /// running budget, at most replay_bytes.
  size_t ReplayLimit() const;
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

Sessions::Impl& RegistryOf(Sessions* s);

}  // namespace quenlor::exec
