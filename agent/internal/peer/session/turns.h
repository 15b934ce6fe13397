// Assistant turns that the agent starts by itself: the continuation of a
// chat when a background job it started has ended (a "wake" on the local
// control pipe). A turn runs as a background exec session of the Claude
// bridge or the Pi adapter under an id "auto-" + 12 hexadecimal digits, with
// the turn environment below; it is logged in the turn log (turnlog.h).
//
// Also here: the turn environment, the working-folder resolver of such
// turns, the session lock test that tells whether a chat's assistant runs a
// turn right now, and the chat hooks through which the texting service
// learns that a chat started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::files {
class Service;
}

namespace quenlor::peer {

class Manager;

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

/// The callbacks through which the texting service learns of chat starts;
/// either may be empty.
struct ChatHooks {
  std::function<void(const std::string& folder)> AppChat;
  std::function<void(const std::string& cwd, const std::string& resume, const std::string& session)> Autonomous;
};
/// Replaces the installed hooks.
void SetChatHooks(ChatHooks hooks);
/// A copy of the installed hooks.
ChatHooks chatHooks();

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
/// turn this agent started for it (noteTurnStarted) still runs; the bridge
/// writes the lock only once it is up.
bool sessionBusy(const std::string& resume);
/// Holds the resume id's gate (nothing for ""): the turns of one assistant
/// session start one at a time, from the busy test to noteTurnStarted.
std::unique_lock<std::mutex> holdResume(const std::string& resume);
/// Notes the exec session of a turn started for the resume id.
void noteTurnStarted(const std::string& resume, const std::string& session);
/// Whether the chat of the resume id runs a turn now: false for "".
bool ChatBusy(const std::string& resume);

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
extern triggeredTiming triggeredTimes;

/// Timing of the deferred wakes; tests shorten them.
struct deferredTiming {
  std::chrono::milliseconds wait_timeout{30 * 60 * 1000};
  std::chrono::milliseconds poll_every{1500};
  std::chrono::milliseconds settle{500};
};
extern deferredTiming deferredTimes;

}  // namespace quenlor::peer
