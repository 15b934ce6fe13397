// Module supervisor: the agent program `quenlor-agent` as a child of the
// desktop application. The supervisor starts it (`run --config <path>`),
// stops and restarts it, reads every line it prints into a ring and
// agent.log, moves its status on what it prints, answers its desktop IPC
// requests (read only from a pipe of their own, see kIpcFdEnv), starts the tasks its control
// lines ask for, explains its exit and restarts it after an exit nobody
// asked for. It also edits the agent's settings in config.toml
// (agent_settings.h). Depends on base and desktop/config; every other
// service comes in through Deps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/supervisor/ipc.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"
#include "pkg/base/waiter.h"

namespace quenlor::desktop::supervisor {

using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
using PostFn = std::function<void(std::function<void()>)>;
using PostAfterFn = std::function<void(int64_t ms, std::function<void()>)>;

enum class State : uint8_t { kStopped = 0, kStarting = 1, kRunning = 2, kError = 3 };
/// "stopped", "starting", "running", "error".
const char* StateName(State s);

/// The snapshot the page sees (agent_status, agent://status).
struct AgentStatus {
  State state = State::kStopped;
  std::optional<std::string> login_code;
  bool paired = false;
  /// {"status", "login_code", "paired"} in this order.
  nlohmann::ordered_json ToJson() const;
};

/// An unexpected exit, as the telemetry sender takes it.
struct ErrorReport {
  std::string name;     ///< "agent_crash"
  std::string type;     ///< "agent_exit"
  std::string message;  ///< "agent exited unexpectedly (<exit>)[: <detail>]"
  std::string stack;    ///< the note lines for a crash, else empty
  std::vector<std::string> fingerprint;
  bool fatal = true;
  bool handled = false;
  std::vector<std::string> breadcrumbs;
  nlohmann::ordered_json properties;
};

/// The agent program: QUENLOR_AGENT_PATH when set and not empty, else
/// quenlor-agent in the folder of this program's executable.
base::Result<std::string> DefaultAgentProgram();
/// The application's log folder: <user data dir>/dev.quenlor.desktop/logs.
base::Result<std::string> DefaultLogDir();
/// The application's resource folder for the program at exe: <prefix>/lib/Quenlor
/// when the program lies in <prefix>/bin and that folder exists (an installed
/// package), else the program's own folder (an unpacked bundle or a build).
std::string ResourcesDirFor(const std::string& exe);
/// ResourcesDirFor this program's executable; none when its path can't be read.
std::optional<std::string> DefaultResourcesDir();

struct Deps {
  /// Required: sends an event to every window; called from any thread.
  EmitFn emit;
  /// Required: runs a task on the asynchronous runtime.
  PostFn post;
  /// Required: runs a task after the delay (dropped at the runtime's shutdown).
  PostAfterFn post_after;

  // Optional; each has a default that the constructor fills in.
  std::function<base::Result<std::string>()> log_dir;        ///< DefaultLogDir
  std::function<base::Result<std::string>()> agent_program;  ///< DefaultAgentProgram
  std::function<std::string()> anthropic_api_key;            ///< the desktop setting; "" by default
  std::function<std::vector<std::pair<std::string, std::string>>()> toolchain_env;  ///< none
  std::function<std::optional<std::string>()> resources_dir;                        ///< DefaultResourcesDir
  /// The model-server tasks that go with every start and stop, and those the
  /// agent's control lines ask for; nothing by default.
  std::function<void()> ensure_model_server, stop_model_server, restart_model_server, update_model_server;
  /// The set-up requests ("msg=android_setup_requested", "msg=ios_setup_requested").
  std::function<void()> android_setup, ios_setup;
  /// Takes a busy report's reasons (the desktop updates); nothing by default.
  std::function<void(const std::vector<std::string>&)> busy;
  /// The answers to the agent's requests. By default each answers at once
  /// with the error "not available yet" (a ticket answer also final).
  std::function<DesktopUpdate(const IpcRequest&)> desktop_update;
  std::function<Approvals(const IpcRequest&)> hosting_approvals;
  std::function<TicketResult(const IpcRequest&)> hosting_ticket;
  /// Asks the user a yes/no question (a native dialog) until the given time,
  /// when the question goes away unanswered and the answer is false; false
  /// by default. A request that turns hosting auto-approval on goes on only
  /// after a yes that came before the agent stopped waiting.
  std::function<bool(const std::string& question, std::chrono::steady_clock::time_point until)> confirm;
  /// How long the agent waits for the answer to a hosting approvals request,
  /// counted from the moment its line is read.
  std::chrono::milliseconds approvals_wait = std::chrono::seconds(15);
  /// Reports an unexpected exit; nothing by default.
  std::function<void(const ErrorReport&)> capture_error;
  /// Called inside the catch, with where it was caught, when the handling of
  /// one agent line or an output reader meets an exception: the line is
  /// dropped and the reader goes on (a reader that fails outside a line
  /// ends). Nothing by default.
  std::function<void(const std::source_location&)> on_exception;
  /// Restarts the whole desktop application; nothing by default.
  std::function<void()> restart_desktop;
  /// Deletes the hosting-ticket minter credential (unpairing); nothing by default.
  std::function<void()> delete_minter;
};

/// Thread-safe. One lock guards the fields; it is never held while an event
/// is sent, a process is started or killed, or a task waits. Each child gets
/// a reader thread of its own, which also starts it (so that the child, which
/// dies with the thread that made it, lives as long as its reader).
///
/// Close (and destruction, which closes) kills the agent, waits for the
/// readers and for tasks of the supervisor that are running; its tasks that
/// run later do nothing. It must not run on a thread that such a task waits
/// for.
class Supervisor {
 public:
  explicit Supervisor(Deps deps);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Kills the agent and joins its readers; from then on the agent is not
  /// started again and the supervisor's tasks do nothing. Idempotent.
  void Close();
  /// Starts the agent unless it is starting or running.
  void Start();
  /// Kills the agent at once (when one runs), stops the model server, sets
  /// the status stopped.
  void Stop();
  /// The one restart path: Stop, then Start one second later.
  void RestartAgent();
  AgentStatus Status();
  /// Stores the status; sends agent://status when it changed.
  void SetStatus(State s);
  /// Writes the bytes (whole lines) to the agent's standard input; nothing
  /// without an agent. A failed write is ignored.
  void Send(std::string_view bytes);
  /// Keeps the line (the last 500), appends it to agent.log (rotated to
  /// agent.log.1 at 5 MiB) and sends it as agent://log.
  void PushLog(std::string_view line);
  /// The kept lines, oldest first.
  std::vector<std::string> Logs();
  /// Where agent.log lies, once it was opened.
  std::optional<std::string> LogPath();

  const Deps& deps() const { return deps_; }

 private:
  struct Child;
  struct TaskGuard;

  State StateNow();
  /// Sets running when the child is still the one held, in one hold of the
  /// lock (so that a stop in between always wins).
  void SetRunningIfHeld(uint64_t gen);
  void EmitStatus();
  void OpenLog();
  void Post(std::function<void()> fn);
  void PostAfter(int64_t ms, std::function<void()> fn);
  void Read(const std::shared_ptr<Child>& child);
  void OnLine(const std::shared_ptr<Child>& child, std::string_view raw, bool from_ipc);
  void OnAgentLine(const std::shared_ptr<Child>& child, const std::string& line, bool from_ipc);
  void Dispatch(const std::shared_ptr<Child>& child, IpcRequest req);
  void Reply(uint64_t gen, const std::string& line);
  void OnAgentExit(const std::shared_ptr<Child>& child, std::optional<int> code, std::optional<int> signal);

  Deps deps_;
  std::shared_ptr<TaskGuard> guard_;
  base::Stop going_;                // raised once the supervisor goes
  const base::Waiter wake_{going_};  // the output readers' wait, which going_ ends

  std::mutex mu_;
  std::shared_ptr<Child> child_;
  State state_ = State::kStopped;
  bool stop_requested_ = false;
  std::optional<std::string> login_code_;
  std::vector<std::string> lines_;  // ring of kMaxLines, oldest at head_
  size_t head_ = 0;
  int log_fd_ = -1;
  uint64_t log_size_ = 0;
  std::optional<std::string> log_path_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  uint32_t restarts_ = 0;
  uint64_t next_gen_ = 0;
  uint64_t latest_gen_ = 0;  // the generation of the latest start under way or done
  bool closing_ = false;

  base::ThreadSet readers_;
};

/// How many lines are kept, and the size at which agent.log is rotated.
inline constexpr size_t kMaxLines = 500;
inline constexpr uint64_t kLogRotateBytes = 5 * 1024 * 1024;

}  // namespace quenlor::desktop::supervisor
