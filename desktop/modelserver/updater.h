// Keeping the local model server current. The update
// check finds the newest release and filters it (a waiting period, recently
// rejected versions, a server in use, the maker's compatibility list); the
// trial proves a release against the contract checks beside the live server
// before it is swapped in, and puts the previous server back when the new
// one does not come up. Also the model-server tasks that follow the agent's
// start and stop and the agent's requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/modelserver/contract.h"
#include "desktop/modelserver/modelserver.h"
#include "desktop/toolchain/ollama.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::modelserver {

/// Today's day number: whole days since 1970-01-01 UTC, 0 before it.
int64_t DaysSinceEpoch();

/// The installed server's version: the last word of `ollama --version`'s
/// output; none when it is not installed or can't be run.
std::optional<std::string> OllamaVersion();

/// Whether the toolchain's "ollama-rejected" names exactly this version with
/// a day less than 3 days before today (a day in the future counts).
bool OllamaVersionRejected(std::string_view version, int64_t today);

struct Outcome {
  enum class Kind { kUpToDate, kBusy, kUpdated };
  Kind kind = Kind::kUpToDate;
  std::string version;  ///< with kUpdated
  /// "UpToDate", "Busy", or Updated("<version>").
  std::string Text() const;
};

/// The trial and the check. Thread-safe; one trial runs at a time in the
/// whole process.
class Updater {
 public:
  struct Deps {
    modelserver::Llm* llm = nullptr;  ///< required
    /// The release hosts, the download proxy and the stop of the downloads.
    toolchain::InstallDeps install;
    /// Sends a telemetry event (capture_event); nothing when empty.
    std::function<void(std::string_view name, const nlohmann::json& props)> capture_event;
    /// Counts a running desktop job while the handle lives; nothing when empty.
    std::function<std::shared_ptr<void>()> start_job;
    /// Writes one diagnostic line (with its "[llm] " and line end) to the
    /// application's standard error; std::cerr when empty.
    std::function<void(const std::string& line)> log;
    /// Today's day number; DaysSinceEpoch when empty.
    std::function<int64_t()> today;
    /// Picks the port of a trial's candidate; a port the system assigns on
    /// 127.0.0.1 when empty (tests hand out a taken one).
    std::function<base::Result<uint16_t>()> candidate_port;
    /// The contract checks' limits.
    modelserver::Timing timing;
    /// The confirmation of a swapped-in server: attempts and their pause.
    int confirm_attempts = 60;
    std::chrono::milliseconds confirm_pause{500};
    /// The loop's pauses (the first check, after UpToDate/Updated, Busy, an error).
    std::chrono::seconds first_check{600}, after_done{21600}, after_busy{1200}, after_error{3600};
  };
  explicit Updater(Deps deps);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  /// Proves the version and swaps it in. Errors: "an Ollama update is
  /// already running"; the download's; "kept the current Ollama" over why
  /// the candidate was refused; "swap join"; the swap's; "Ollama <v> didn't
  /// start; kept the previous version".
  base::Status Trial(const std::string& version);

  /// The update check; force skips the waiting period, the rejection memory
  /// and the busy test, and refuses a listed version with an error.
  base::Result<Outcome> Check(bool force);

  /// Runs the check loop on a thread of its own until Stop (first check
  /// after first_check).
  void StartLoop();
  /// Ends the loop and any wait of a trial; joins the loop.
  void Stop();

  // The model-server tasks of the agent's supervisor, each run on the
  // caller's thread (the supervisor posts them to the runtime).
  /// After every start of the agent: an installed server whose version
  /// can't be read or is older than the pinned one is raised to it by a
  /// trial (a failure logged), then served.
  void EnsureModelServer();
  /// The agent's "msg=ollama_update_requested": a forced check, its outcome
  /// or error logged.
  void UpdateOnRequest();
  /// The application's start: an installed server that does not answer is
  /// started (Llm::Start), a failure logged.
  void AutoStart();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::desktop::modelserver
