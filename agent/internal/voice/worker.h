// The agent's side of the speech worker: a node process running the carried
// scripts (helper.mjs and its siblings) in the voice folder, spoken to with
// one JSON object a line over its standard input and output. Several calls
// may wait at once; the worker answers them one at a time, each answer
// carrying its request's id.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::voice {

/// How long a new worker has to say it is ready.
inline constexpr std::chrono::seconds kHelperReadyWait{30};
/// How long a closed worker has to end before it is killed.
inline constexpr std::chrono::seconds kHelperCloseWait{3};
/// The longest answer line the link reads.
inline constexpr size_t kHelperMaxLine = 8u << 20;

/// Writes the carried scripts into the folder "helper" of dir (0755), each
/// under its base name (0644), replacing what is there.
base::Status WriteHelperFiles(const std::string& dir);

/// One running worker process. Thread-safe.
class Helper {
 public:
  /// Finds node, writes the scripts and runs `node <dir>/helper/helper.mjs
  /// <dir>` in dir, then waits for the ready line. Fails with the tool
  /// search's error, the file system's, "start voice helper: ...", "the
  /// voice helper stopped as it started", or, after ready_wait (the worker
  /// is then closed), "the voice helper didn't start".
  static base::Result<std::shared_ptr<Helper>> Start(const std::string& dir, const base::Logger& log,
                                                     std::chrono::nanoseconds ready_wait = kHelperReadyWait);

  ~Helper();  ///< closes the worker
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  /// Sends the request (its "id" is set here) and waits for its answer, at
  /// most limit and no longer than ctx stays unraised. Returns the whole
  /// answer line when it says ok; "voice: <its error>" when not; "the voice
  /// helper stopped" when the worker ends first; "context canceled" (kind
  /// "canceled") or "context deadline exceeded" (kind "timeout") when the
  /// caller gives up, whose answer is then dropped; "voice helper: ..."
  /// when the request cannot be written.
  base::Result<std::string> Call(const base::Stop& ctx, nlohmann::ordered_json request,
                                 std::chrono::nanoseconds limit);

  /// Ends the worker's input, waits up to kHelperCloseWait for it to end and
  /// kills it otherwise. Every waiting call ends. Idempotent.
  void Close();

  /// Whether the worker process has ended.
  bool Dead() const;

  /// The worker's process id (for logs and tests).
  int Pid() const;

  struct State;

 private:
  explicit Helper(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quenlor::voice
