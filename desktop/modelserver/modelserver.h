// Module modelserver: the local model server that the desktop application
// runs as a child of its own from the toolchain, listening on 127.0.0.1 at
// port 11434, and the page's model commands (status, installed models, the
// model library, start, stop, delete, install and pulls). Keeping it current
// is in updater.h, its contract checks in contract.h, the reader of its
// model library's pages in library.h. Diagnostic lines go to the
// application's standard error, each beginning "[llm] ".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.h"
#include "desktop/toolchain/ollama.h"
#include "pkg/base/error.h"
#include "pkg/base/lines.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"

namespace quenlor::desktop::modelserver {

inline constexpr uint16_t kPort = 11434;
inline constexpr uint32_t kMaxLoadedModels = 2;

/// "http://127.0.0.1:<port>".
std::string BaseUrl(uint16_t port);

/// The parallel requests of local-llm.json in the configuration folder:
/// ollama_parallel clamped to 1..8 (0 gives 1); 1 for anything else.
uint32_t ReadLlmSettings(const std::string& config_dir);

struct LlmStatus {
  bool installed = false;
  bool serving = false;
  std::string endpoint;
  uint64_t port = 0;
};
/// {"installed", "serving", "endpoint", "port"}, in this order.
std::string WriteLlmStatus(const LlmStatus& s);

/// True when GET /api/version on the port answers 200 to 299; the connect
/// may take 0.3 s.
bool OllamaAlive(uint16_t port = kPort);

/// The one state of the server child. Thread-safe: one lock, whose waiters
/// are served in the order they asked, guards the child; it is never held
/// while another lock is taken. The child is not ended when the object
/// goes: the application stops it at exit.
class Llm {
 public:
  struct Deps {
    /// The port the server listens on (tests pick a free one).
    uint16_t port = kPort;
    /// The configuration folder, for local-llm.json; config::ConfigDir when empty.
    std::function<std::string()> config_dir;
    /// Start's first step: lets the agent's forwards reach the port (and
    /// restarts the agent when it had to add it); nothing when empty.
    std::function<void()> allow_model_server_port;
  };
  explicit Llm(Deps deps);
  ~Llm();
  Llm(const Llm&) = delete;
  Llm& operator=(const Llm&) = delete;

  uint16_t port() const { return deps_.port; }
  std::string base_url() const { return BaseUrl(deps_.port); }

  /// allow_model_server_port, then SpawnServe.
  base::Status Start();
  /// Starts `ollama serve` from the toolchain unless a running child is held
  /// (one that ended by itself is dropped): "Ollama is not installed", or
  /// "spawn ollama serve" over the system's error. Waits first for a hold of
  /// another caller to go, and (up to the end grace) for children asked to
  /// end that still hold the port.
  base::Status SpawnServe();
  /// Takes the child out and asks it to end, without waiting (it is reaped
  /// in the background). Not kept waiting by a hold.
  void Stop();
  /// As Stop, but waits, under the lock, until the child has ended.
  void StopAndWait();
  /// The agent's "restart the model server": when a child is held, ends it,
  /// waits, and serves again (a failure ignored); with none held, nothing.
  void Restart();
  /// Keeps other starts away while the server's files are swapped. Made by
  /// StopAndHold, which ends the child and waits for its end; while the hold
  /// lives, SpawnServe, Start and Restart of other callers wait for it to go.
  /// Its own Spawn and StopAndWait work within the hold.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    base::Status Spawn();
    void StopAndWait();

   private:
    friend class Llm;
    explicit Hold(Llm* llm) : llm_(llm) {}
    Llm* llm_;
  };
  /// One hold at a time: a second caller waits for the first to go.
  [[nodiscard]] std::unique_ptr<Hold> StopAndHold();

  /// Whether a child is held and has not ended.
  bool HoldsRunning();
  /// The held child's process id, 0 when none (tests).
  int64_t HeldPid();

 private:
  base::Status Spawn(bool within_hold);
  void EndInBackground(base::Process proc);
  Deps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  // The child's lock: its waiters are served in the order they asked.
  base::TicketMutex child_lock_;
  // Under mu_: whether a Hold lives, and how many children asked to end
  // have not been reaped yet.
  bool held_ = false;
  size_t ending_ = 0;
  std::optional<base::Process> child_;
  base::ThreadSet reapers_;
};

/// Whether a model name ends in "-ql" + digits + "k" (a context variant the
/// list hides).
bool IsContextVariant(std::string_view name);
/// The built-in model list shown when the library can't be read.
std::vector<records::LibraryModel> RecommendedModels();

/// One "llm://pull" progress line: none for a blank or non-JSON line; the
/// status text ("" when not a text) and the fraction completed/total (at
/// most 1) when both are usable.
struct PullLine {
  std::string status;
  std::optional<double> pct;
};
std::optional<PullLine> ParsePullProgress(std::string_view line);

/// Splits a pull's body into lines as chunks arrive: the bytes are kept as
/// they come, and every complete line (without its line feed) is decoded
/// whole as UTF-8 (bad sequences become U+FFFD, a character split between
/// chunks stays one) and goes to the callback; what follows the last line
/// feed waits. A line longer than kMaxLine bytes, complete or not, ends
/// the splitting.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = size_t{1} << 20;
  explicit LineSplitter(std::function<void(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}
  /// False once a line has been too long (the chunk's later lines are not
  /// given, nor any of later chunks).
  bool Add(std::string_view chunk);

 private:
  std::function<void(std::string_view)> on_line_;
  base::LineSplitter lines_{kMaxLine, base::LongLine::kStop};
};

/// The page's model commands. Thread-safe; install and pull runs go on
/// threads of their own, which the destructor ends and joins.
class Commands {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
  struct Deps {
    Llm* llm = nullptr;  ///< required
    /// Sends a page event; required.
    Emit emit;
    /// Counts a running desktop job while the handle lives; nothing when empty.
    std::function<std::shared_ptr<void>()> start_job;
    /// The release hosts, the download proxy and the stop of the downloads.
    toolchain::InstallDeps install;
    /// The library request's limit.
    std::chrono::milliseconds library_timeout{15000};
  };
  explicit Commands(Deps deps);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  /// llm_status: the LlmStatus as JSON text (no request when not installed).
  std::string Status();
  /// llm_models: the installed models (context variants left out); fails
  /// with the HTTP client's message.
  base::Result<std::vector<records::InstalledModel>> Models();
  /// llm_library: {"models", "offline"}; the built-in list when the site
  /// can't be read. Never fails.
  nlohmann::ordered_json Library(const std::string& query);
  /// llm_start / llm_stop.
  base::Status StartServer();
  void StopServer();
  /// llm_delete: DELETE /api/delete {"name"}; fails with the HTTP client's message.
  base::Status Delete(const std::string& name);
  /// llm_install: starts the run and returns; the run's last event has
  /// phase "done". A run that arrives while one goes on waits for it.
  void Install();
  /// llm_pull: starts the pull and returns; progress, then one finished or
  /// failed event, on "llm://pull".
  void Pull(const std::string& name);

  /// Waits until every install and pull run started so far has ended (tests).
  void WaitIdle();

 private:
  /// Starts the job on a thread of runs_; fails when none can start.
  base::Status Run(std::function<void()> job);
  Deps deps_;
  base::Stop stop_;
  /// One install at a time, from its first event to its "done": two runs'
  /// events never interleave on the page.
  std::mutex install_mu_;
  base::ThreadSet runs_;
};

}  // namespace quenlor::desktop::modelserver
