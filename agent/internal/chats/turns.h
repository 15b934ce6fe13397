// Assistant turns that the agent starts by itself: the continuation of a
// chat when a background job it started has ended (a "wake" on the local
// control pipe). A turn runs as a background exec session of the Claude
// bridge or the Pi adapter under an id "auto-" + 12 hexadecimal digits, with
// the turn environment below; it is logged in the turn log (turnlog.h).
//
// Also here: the turn environment, the working-folder resolver of such
// turns and the session lock test that tells whether a chat's assistant
// runs a turn right now.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/core/config.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::files {
class Service;
}
namespace quenlor::git {
class Service;
}
namespace quenlor::workspaces {
class Service;
}
namespace quenlor::exec {
class Sessions;
}

namespace quenlor::chats {

struct autonomousPendingTurn;  // an entry of the turn log (turnlog.h)

/// One wake.
struct AutonomousRequest {
  std::string Cwd;       ///< the chat's folder under the files root
  std::string Provider;  ///< "", "claude" or "pi"
  std::string Resume;    ///< the assistant's session to continue; the key of deferral and of the lock
  std::string Prompt;    ///< "" means the default continuation text
  std::string Job;
  std::string Exit;  ///< "running" while the job still runs
  int64_t Depth = 0;
  std::vector<std::string> AllowedTools;
  std::string PermissionMode;
  std::string ChatTitle;
  bool HostingAutoApprove = false;
  std::string Pi;  ///< the Pi chat's saved start context, raw JSON
  std::string SeenPath;
  std::vector<std::string> OtherJobs;  ///< filled only by coalescing
};

struct AutonomousResult {
  bool Started = false;
  std::string Session;
  std::string Reason;  ///< why nothing started
};

inline constexpr int64_t autonomousMaxDepth = 3;

/// The lock file of the assistant session: "quenlor-claude-" + the cleaned
/// id + ".lock" in the private per-user runtime folder; "" when the cleaned
/// id is empty or that folder is unavailable. The bridge scripts write it
/// while a turn runs: the process id in decimal, optionally followed by
/// white space and the process's start in clock ticks after boot.
std::string sessionLockPath(const std::string& session);
/// The ASCII letters, digits, "-" and "_" of the id, at most 80 of them.
std::string sanitizeSession(const std::string& session);
/// Whether the session's lock is held by a live process: the process of the
/// lock's id runs and is the one that wrote the lock (its start stamp
/// matches, or, without one, it started no later than the lock was written).
bool sessionLockActive(const std::string& session);
/// Whether the assistant session runs a turn now: its lock is held, or a
/// turn this agent started for it (noteTurnStarted) still runs in the
/// registry; the bridge writes the lock only once it is up.
bool sessionBusy(exec::Sessions& sessions, const std::string& resume);
/// Holds the resume id's gate (nothing for ""): the turns of one assistant
/// session start one at a time, from the busy test to noteTurnStarted.
std::unique_lock<std::mutex> holdResume(const std::string& resume);
/// Notes the exec session of a turn started for the resume id.
void noteTurnStarted(const std::string& resume, const std::string& session);
/// Whether the chat of the resume id runs a turn now (its turns run in the
/// registry): false for "".
bool ChatBusy(exec::Sessions& sessions, const std::string& resume);

/// The continuation message of a wake.
std::string autonomousMessage(const AutonomousRequest& req);
/// The Claude start object (keys in byte order).
std::string buildAutonomousStart(const AutonomousRequest& req, bool auto_approve);
/// The Pi start object; "invalid Pi chat context: ..." for a context that
/// is not an object.
base::Result<std::string> buildPiAutonomousStart(const AutonomousRequest& req);
/// True when SeenPath names Job + ".seen" and the file exists.
bool jobAlreadySeen(const AutonomousRequest& req);
/// The wake that the deferred requests come to (nothing when every job was
/// already seen).
std::optional<AutonomousRequest> coalesceUnseen(std::vector<AutonomousRequest> reqs);


/// One AI run of an automation in the automation's own chat.
struct TriggeredTurnSpec {
  std::string AutomationID;
  std::string ChatID;  ///< names the chat worktree and its branch
  std::string ChatTitle;
  std::string Cwd;       ///< the project, under the files root or absolute
  std::string Provider;  ///< "claude" (also when empty) or "pi"
  std::string Resume;    ///< "" starts a fresh conversation
  std::string Message;
  std::string Model;           ///< for Pi optionally "provider/model"
  std::string PermissionMode;  ///< Claude: "allow-list", "auto-approve" or anything else (asks)
  std::vector<std::string> AllowedTools;
  bool HostingAutoApprove = false;
  int Helpers = 0;
  int64_t Depth = 0;
  std::function<void(const std::string& resume)> OnFinish;  ///< may be empty
};

struct TriggeredTurnResult {
  bool Started = false;
  std::string Session;
  bool Busy = false;
  std::string Reason;
  std::string WorktreePath;  ///< under the files root
  std::string Branch;
};

/// One texted message for the user's current chat.
struct TextTurnSpec {
  std::string ChatID;
  std::string ChatTitle;
  std::string Project;
  std::string Cwd;
  std::string Provider;  ///< "", "claude", "pi" or "code" (Pi)
  std::string Resume;
  std::string Message;
  std::string Channel;
  std::string Relaunch;  ///< the chat's saved start object, raw JSON
  std::string AssistantName;
  std::string UserName;
  bool NewChat = false;
  std::function<void(const std::string& resume)> OnFinish;
};

struct TextTurnResult {
  bool Started = false;
  std::string Session;
  bool Busy = false;
  std::string Reason;
};

/// The helper tools that Helpers above 0 unlocks, in their order.
inline constexpr const char* helperTools[] = {"quenlor_delegate", "quenlor_delegate_status", "quenlor_delegate_accept",
                                              "quenlor_delegate_followup", "quenlor_delegate_stop"};

/// The start objects of an automation's turn (keys in byte order).
std::string buildTriggeredStart(const TriggeredTurnSpec& spec, const std::string& cwd, bool worktree);
base::Result<std::string> buildTriggeredPiStart(const TriggeredTurnSpec& spec, const std::string& cwd,
                                                bool worktree);
/// The chat worktree of an agent-started turn: its path under the files
/// root for the project's path there, and its branch.
std::string chatWorktreePath(const std::string& project_rel, const std::string& chat_id);
std::string chatWorktreeBranch(const std::string& chat_id);

/// Timing of the watch of a started turn; tests shorten it.
struct triggeredTiming {
  std::chrono::milliseconds poll_every{2000};
  std::chrono::milliseconds max{13LL * 60 * 60 * 1000};
};

/// Timing of the deferred wakes; tests shorten them.
struct deferredTiming {
  std::chrono::milliseconds wait_timeout{30 * 60 * 1000};
  std::chrono::milliseconds poll_every{1500};
  std::chrono::milliseconds settle{500};
};

/// What the turns the agent starts by itself ask of the computer sync when
/// they set up a chat worktree: the project's base brought up to date from
/// the other computers (waiting at most wait), whether automatic sync is on
/// for a project, and the fast-forward of an existing chat worktree to its
/// base branch (the outcome word). An empty one does nothing (off, "").
struct TurnSync {
  std::function<void(const std::string& repo_abs, std::chrono::nanoseconds wait)> FreshenBase;
  std::function<bool(std::string_view project)> AutoSyncEnabled;
  std::function<std::string(std::string_view worktree_rel, std::string_view base_branch)> FreshenWorktree;
};

/// What the turn starter works with; the services may be absent.
struct TurnDeps {
  core::Features Features;  ///< Exec allows turns at all; Files lets them find their folders
  std::shared_ptr<files::Service> Files;
  std::shared_ptr<git::Service> Git;  ///< makes the chat worktrees of automations
  std::shared_ptr<workspaces::Service> Workspaces;  ///< brings back and touches chat workspaces
  std::string NotifySocket;  ///< the local control pipe's socket; its folder holds the turn log
  ChatEnvSources ChatEnv;    ///< the guides and MCP entries of the turns' environment
  /// Learns, on a task of its own, of every turn a wake started: the chat's
  /// folder, its assistant session and the turn's exec session (how a
  /// texting service hears of it). May be empty.
  std::function<void(const std::string& cwd, const std::string& resume, const std::string& session)> OnAutonomous;
  triggeredTiming TriggeredTimes;  ///< the watch of every started turn
  deferredTiming DeferredTimes;    ///< the wakes that wait for a busy session
  base::Logger Log;
  /// Required: the exec session registry the turns run in.
  std::shared_ptr<exec::Sessions> Sessions;
};

/// The starter of the turns the agent runs by itself: wakes after a chat's
/// background job, an automation's AI runs and texted messages. Make it
/// with std::make_shared; Close (or the last owner going) ends the watches
/// of turns that still run. Thread-safe.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  explicit Turns(TurnDeps deps);
  ~Turns();
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  /// Gives the turns the computer sync; the daemon calls it once that
  /// service exists.
  void SetTurnSync(TurnSync sync);
  /// Replaces TurnDeps::OnAutonomous (empty: none); for a hearer made after
  /// the turns, such as the texting service, which starts its turns here.
  void SetAutonomousHook(
      std::function<void(const std::string& cwd, const std::string& resume, const std::string& session)> hook);
  /// Ends the watches of turns still running and waits for each.
  void Close();

  /// Starts, defers or refuses one wake; every outcome is in the result.
  AutonomousResult StartAutonomousTurn(AutonomousRequest req);
  /// An automation's AI run (triggered.cpp); every outcome is in the result.
  TriggeredTurnResult StartTriggeredTurn(TriggeredTurnSpec spec);
  /// A texted message as a new turn of its chat; every outcome is in the result.
  TextTurnResult StartTextTurn(TextTurnSpec spec);

 private:
  struct taskCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  /// The chat worktree (path under the files root, absolute folder, branch);
  /// all empty when the turn runs in the project itself.
  struct chatWorktree {
    std::string rel, abs, branch;
  };

  /// The extra environment of an agent-started turn at the depth.
  std::vector<std::string> autonomousEnv(const base::Logger& log, int64_t depth);
  /// The folder resolver of autonomous turns (nothing without the files
  /// service: the turn runs in the agent's own folder).
  std::function<base::Result<std::string>(const std::string&)> autonomousResolveCwd(const base::Logger& log);
  /// The project's absolute folder, prepared for the turn.
  base::Result<std::string> triggeredCwd(const std::string& folder, const base::Logger& log);
  chatWorktree ensureAutomationWorktree(const std::string& project_abs, const std::string& chat_id,
                                        const base::Logger& log);
  /// Adds a turn just started to the turn log in dir, with its project as
  /// the phone names it and its chat worktree.
  void recordStartedTurn(const std::string& dir, autonomousPendingTurn turn, const std::string& project_abs,
                         const chatWorktree& wt);
  /// Watches a started turn on a thread of its own until it ends, then
  /// reports its resume id (triggered.cpp).
  void startTurnWatch(const std::string& session, const std::string& dir, const base::Logger& log,
                      TriggeredTurnSpec spec);
  /// Ends the turn watches and waits for each.
  void stopTurnWatches();
  /// The computer sync as the turns see it now.
  TurnSync turnSync();

  TurnDeps deps_;
  base::Logger log_;
  base::Stop turnWatchStop_;
  std::shared_ptr<taskCount> turnWatches_ = std::make_shared<taskCount>();
  std::mutex turnSyncMu_;  // guards turnSync_ and deps_.OnAutonomous
  TurnSync turnSync_;
};

}  // namespace quenlor::chats
