// The exec service: a client runs one program on this computer over an
// "exec-" channel. The first message is an ExecStart, every later one an
// ExecInput; the agent answers with ExecFrame messages. Without a session id
// the process belongs to the channel (ephemeral run: output as it comes,
// the exit code last, the channel closed; closing the channel kills the
// process's group). With one it is a background session (sessions.h) that
// outlives the channel and replays what a re-attaching client missed.
//
// The channel is the peer layer's DataChannel interface; the library uses
// that header only and links nothing else of the peer layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::tasks {
class Tasks;  // the task scripts (agent/internal/tasks/tasks.h)
}  // namespace quenlor::tasks

namespace quenlor::exec {

class Sessions;

/// How exec starts programs for one channel (or one agent-started turn).
/// Filled by the exec channel service and the turn starters; exec only reads it.
struct Config {
  /// false: every start is refused with "exec is disabled on this agent".
  bool Enabled = false;
  /// "KEY=value" entries merged over the agent's environment for every child.
  std::vector<std::string> ExtraEnv;
  /// Optional. Turns the start's cwd into the folder the program runs in;
  /// when absent no folder is set and the cwd is ignored. Its error refuses
  /// the start, except an attach-only one (which then has no folder).
  std::function<base::Result<std::string>(const std::string& cwd)> ResolveCwd;
  /// Optional. Called with the resolved folder (when there is one) while the
  /// command of a chat start that is not attach-only is built.
  std::function<void(const std::string& folder)> OnChatStart;
  /// Scripts run under node for the sentinels; empty switches one off.
  std::string BridgePath;       ///< "@claude-bridge"
  std::string VerifyPath;       ///< "@quenlor-verify"
  std::string SecCheckPath;     ///< "@quenlor-seccheck"
  std::string PiAdapterPath;    ///< "@pi-adapter"
  std::string PiLoginPath;      ///< "@pi-login"
  std::string ChatHistoryPath;  ///< "@chat-history"
  /// Optional. Builds the commands of "@quenlor-task" starts; without it
  /// such a start is refused with "task scripts aren't set up on this agent".
  std::shared_ptr<const tasks::Tasks> Tasks;
  /// Optional. Called before the command of a new process is built.
  std::function<void()> BeforeSpawn;
  /// Required. The session registry the channel's background sessions and
  /// the turns live in; the chat blocking is its.
  Sessions* sessions = nullptr;
};

/// Takes over the channel and returns at once; the run goes on on tasks of
/// its own. A logger without a handler means the default logger.
void Serve(peer::DataChannelPtr ch, Config cfg, base::Logger log);

/// Starts an agent-started Claude turn as a background session without a
/// channel: "@claude-bridge" in folder with QUENLOR_EXEC_SESSION=session_id,
/// then start_line and one line feed on its standard input. Errors:
/// "autonomous turns unavailable (Claude bridge disabled on this agent)",
/// "autonomous turn requires a session id", the chat blocking reason, the
/// command build's error, "a session with this id is already running: <id>",
/// the start error.
base::Status StartAutonomous(const Config& cfg, base::Logger log, const std::string& session_id,
                             const std::string& folder, std::string_view start_line);
/// The same for the Pi adapter ("@pi-adapter"; "autonomous turns unavailable
/// (Pi adapter disabled on this agent)").
base::Status StartAutonomousPi(const Config& cfg, base::Logger log, const std::string& session_id,
                               const std::string& folder, std::string_view start_line);

/// Limits of RunTask.
struct RunTaskOptions {
  /// The longest run; then the task's process group is killed. Zero or less
  /// means no limit.
  std::chrono::nanoseconds timeout = std::chrono::minutes(30);
  /// Optional: raising it kills the task's process group.
  const base::Stop* stop = nullptr;
  /// Optional: the registry whose chat blocking applies; without one the
  /// task is not blocked.
  Sessions* sessions = nullptr;
};

/// Runs the named task of `scripts` to its end in folder, its standard
/// output and error both handed to output (from one thread, in order), no
/// standard input. Errors: the chat blocking reason, the task layer's error,
/// the program lookup's error, the start error, "exit status N" or "signal:
/// <name>" for a failed run, "task <name> timed out after <limit>" and
/// "task <name> canceled" (kind "timeout" / "canceled"; the group is killed).
base::Status RunTask(const tasks::Tasks& scripts, const std::string& name, std::string_view options,
                     const std::string& folder, const std::vector<std::string>& extra_env,
                     const std::function<void(std::string_view)>& output, RunTaskOptions opts = {});

}  // namespace quenlor::exec
