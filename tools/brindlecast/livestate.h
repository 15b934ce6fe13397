// The live drive state file: while brindlecast drives the desktop it keeps a
// small JSON file saying which process drives, which application it acts on
// and what it did last. The desktop application's live view reads it and may
// stop the driving process by its id; the file goes when the run ends, on a
// fatal error or on an interrupt, terminate or hang-up (status 130).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

/// The last input action.
struct LiveAction {
  std::string op;  ///< "launch", "click", "tapText", "type", "drag" or "key"
  std::optional<int> x, y, x2, y2;
  std::string text;  ///< at most 200 characters and an ellipsis
  std::string at;
};

/// The file's content.
struct LiveDriveState {
  int pid = 0;
  std::string app;
  std::string window_title;
  std::string chat_session;
  std::optional<LiveAction> last_action;
  std::string started_at;
};

/// The compact JSON of the file, keys in their fixed order.
std::string EncodeLiveState(const LiveDriveState& st);

/// <configuration folder>/quenlor/live/desktop-drive.json.
base::Result<std::string> LiveStatePath();

/// The writer of the file. Thread-safe: each change and its write, and
/// Close, happen under one lock.
class LiveStateWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  /// A writer for the path: this process's id, QUENLOR_EXEC_SESSION, the
  /// start stamp, no app and no action. Nothing is written yet.
  explicit LiveStateWriter(std::string path, Clock now = {});
  ~LiveStateWriter();
  LiveStateWriter(const LiveStateWriter&) = delete;
  LiveStateWriter& operator=(const LiveStateWriter&) = delete;

  /// Now, as "2006-01-02T15:04:05.000Z" in UTC.
  std::string Stamp() const;
  /// Writes the file.
  base::Status Start();
  /// A non-empty name or title replaces the one held; the file is rewritten.
  void SetApp(const std::string& app, const std::string& window_title);
  std::string App() const;
  /// Makes the action the last one (its text cut to 200 characters and "…",
  /// stamped now; the stamp given is not used) and rewrites the file.
  void Action(const std::string& op, std::optional<int> x, std::optional<int> y, std::optional<int> x2,
              std::optional<int> y2, const std::string& text, const std::string& stamp = {});
  /// Removes the file, once; later changes write nothing.
  void Close();

  const std::string& path() const { return path_; }
  LiveDriveState State() const;

 private:
  base::Status FlushLocked();

  mutable std::mutex mu_;
  std::string path_;
  LiveDriveState st_;
  bool closed_ = false;
  Clock now_;
};

/// For the desktop driver's Boot: a started writer whose Close is on the
/// run's clean-up list and runs first at a stop signal, before any clean-up
/// that might hang; the run stops in order from now on (at the first
/// interrupt, terminate or hang-up the file goes, "brindlecast: stopped by
/// <signal>" is printed, the clean-ups run and the process ends with status
/// 130). Null when the file cannot be written ("  note: live view state
/// disabled: ..." said in the run); the run then goes on without it.
std::shared_ptr<LiveStateWriter> StartLiveState(RunContext& ctx);

/// Whether the process runs a brindlecast program (base::IsBrindlecastProcess:
/// the file name of its executable is exactly "brindlecast").
bool IsBrindlecastProcess(int pid);

/// The id of the process that the file at path names, only when that process
/// is a running brindlecast: a file left behind by a killed run may name a
/// process id that some other program now has, which must never be stopped.
std::optional<int> LiveDriverPid(const std::string& path);

}  // namespace quenlor::brindlecast
