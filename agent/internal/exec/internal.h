// Pieces shared by the exec channel, the background sessions and the
// agent-started turns; not part of the package's interface.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  /// A session's input before its process runs: what is written (at most
  /// kPendingMax bytes) and a close are kept for Attach, so that neither is
  /// lost in the moment between the session's listing and its start.
  StdinPipe() = default;
  explicit StdinPipe(int fd) : fd_(fd), attached_(true) {}
  ~StdinPipe() { Close(); }
  /// False when the write failed or the pipe is closed.
  bool Write(std::string_view p);
  void Close();
  /// Takes the process's end of the pipe: writes what was kept, then closes
  /// it at once when Close came first.
  void Attach(int fd);

  static constexpr size_t kPendingMax = 1u << 20;

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool attached_ = false;
  bool closed_ = false;
  std::string pending_;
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

}  // namespace quenlor::exec
