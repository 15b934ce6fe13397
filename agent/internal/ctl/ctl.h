// The control service: one Ctl per "ctl" channel. Every message on the
// channel is one CtlRequest; every answer is one CtlResponse carrying the
// request's req_id. Requests are offered to the request groups in a fixed
// order (terminals, files, emulators, git, system, project, publish,
// integrations), each behind its feature gate; the rest are handled directly.
// Answers above kMaxInlineAnswer bytes travel on a "ctlresp-<req_id>" channel
// of their own, announced on "ctl" by a `chunked` answer.
//
// The package reaches the transport only through the channel types and the
// events publisher; it never depends on the peer sessions or the local
// socket, and the daemon registers its channels (ctl_channels.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl_shares.h"
#include "agent/internal/ctl/ctl_tasks.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/ctl/setup.h"
#include "agent/internal/gitsync/sync.h"
#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/xcode/xcode.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::v1 {
class CtlRequest;
class CtlResponse;
class AutonomousPending;
class AutonomousSet;
class DesktopApprovalsSet;
class DesktopUpdate;
class DiskCleanupRun;
class FilesRead;
class HerdrAction;
class TerminalAttach;
class TerminalCreate;
}  // namespace quenlor::v1

namespace quenlor::herdr {
struct Agent;
}  // namespace quenlor::herdr

namespace quenlor::offlineexport {
class Manager;
struct Status;
}  // namespace quenlor::offlineexport

namespace quenlor::ctl {

class HostingDeploys;
class DeskChatRegistry;

// The transport's channel types and events publisher, and the computer sync
// the peer manager offers.
using peer::ChannelOpener;
using peer::DataChannel;
using peer::DataChannelPtr;
using peer::EventsFunc;
using gitsync::SyncService;

/// The largest encoded answer sent on the "ctl" channel itself.
inline constexpr size_t kMaxInlineAnswer = 245760;
/// Watermarks of the framed writer of a "ctlresp-" channel.
inline constexpr uint64_t kOverflowLowWater = 1048576;
inline constexpr uint64_t kOverflowHighWater = 4194304;
/// The largest whole-file read answered inside `files_read_start`; larger
/// reads, and every read with an offset or a length, stream on "file-<req_id>".
inline constexpr uint64_t kFilesInlineMax = 12288;
/// Watermarks of the framed writer of a "file-" channel, and the size of
/// each message it carries.
inline constexpr uint64_t kFileLowWater = 1048576;
inline constexpr uint64_t kFileHighWater = 4194304;
inline constexpr size_t kFileStreamChunk = 16384;

/// Error kinds that errCode maps to codes (found anywhere in the error's
/// chain). The terminal manager's and the files service's errors carry them.
inline constexpr std::string_view kTermNotFoundKind = "term.not_found";          // code 1
inline constexpr std::string_view kFilesNotFoundKind = "files.not_found";        // code 1
inline constexpr std::string_view kFilesEscapesRootKind = "files.escapes_root";  // code 2
inline constexpr std::string_view kFilesInvalidKind = "files.invalid";           // code 3

/// CtlError codes.
enum ErrorCode : int {
  kCodeNotFound = 1,
  kCodePermissionDenied = 2,
  kCodeInvalidArgument = 3,
  kCodeInternal = 4,
  kCodeFeatureDisabled = 5,
  kCodeConflict = 6,
};

/// One control object. Make it with NewCtl (or std::make_shared, then fill
/// the fields), then Bind it to its channel. The fields are filled before
/// Bind and not changed afterwards; the object is never shared between
/// channels. Tasks it starts keep it alive until they have answered.
class Ctl : public std::enable_shared_from_this<Ctl> {
 public:
  ~Ctl();

  std::shared_ptr<TerminalService> Term;  ///< the terminal manager
  /// The files root service; absent when the files feature is off.
  std::shared_ptr<files::Service> Files;
  /// The emulator manager; absent when the emulator feature is off.
  std::shared_ptr<EmulatorService> Emulator;
  /// The connected-phone lister; absent when the devices feature is off.
  std::shared_ptr<DeviceService> Devices;
  /// The git service; may be absent.
  std::shared_ptr<git::Service> Git;
  /// The publishing manager; absent when the publish feature is off.
  std::shared_ptr<PublishService> Publish;
  /// The integrations vault; absent when the integrations feature is off.
  std::shared_ptr<IntegrationsService> Integrations;
  SignInDeadlines SignIns;  ///< the integrations' sign-in deadlines
  /// The computer sync (GitSyncStart, GitSyncStatus); may be absent.
  std::shared_ptr<gitsync::SyncService> Sync;
  /// Keeps the repository of a status request's path under watch; may be
  /// empty.
  std::function<void(const std::string& path)> GitWatch;
  EventsFunc Events;                      ///< publisher to every "events" channel; may be empty
  std::shared_ptr<ChannelOpener> Opener;  ///< opens "term-", "file-" and "ctlresp-" channels to the same client
  core::Features Features;
  base::Logger Log;       ///< Bind sets the default logger when this has no handler
  std::string ConfigDir;  ///< the agent's configuration folder; may be empty
  /// The terminal-workspace tool's watcher; absent: no support here.
  std::shared_ptr<herdr::Watcher> Herdr;
  std::shared_ptr<herdr::MirrorSetting> HerdrMirror;  ///< may be absent
  std::string ConfigPath;  ///< path of config.toml; may be empty
  std::string Version;     ///< the agent's version
  std::shared_ptr<AutomationsService> Automations;  ///< may be absent
  /// The chat workspaces service; may be absent.
  std::shared_ptr<workspaces::Service> Workspaces;
  std::shared_ptr<VoiceService> Voice;  ///< may be absent
  /// The storage collector; may be absent.
  std::shared_ptr<storagegc::GC> Storage;
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged, never answered
  std::shared_ptr<desktopipc::DesktopApprovals> Approvals;  ///< the desktop application's, when it started the agent
  std::shared_ptr<desktopipc::DesktopUpdater> Updater;      ///< the desktop application's, when it started the agent
  /// The agent-wide offline export jobs, shared by every control object;
  /// absent in tests that do not export.
  std::shared_ptr<offlineexport::Manager> OfflineJobs;
  /// The agent-wide runner of the deploys that hosting_deploy starts;
  /// absent in tests that do not deploy (the request is then refused).
  std::shared_ptr<HostingDeploys> HostingTasks;
  /// The exec session registry; may be absent (no chats then).
  std::shared_ptr<exec::Sessions> Sessions;
  /// The agent's task scripts, which task terminals and desk chats run;
  /// absent in tests that start none (those requests are then refused).
  std::shared_ptr<const tasks::Tasks> TaskScripts;
  /// The agent-wide runner of the computer's set-up steps; absent in tests
  /// that do not set up (the set-up requests are then refused).
  std::shared_ptr<machine::Manager> SetupSteps;
  /// The agent-wide install jobs on other computers; absent in tests that
  /// do not add one (remote_start, remote_status, remote_cancel are refused).
  std::shared_ptr<remote::Jobs> RemoteJobs;
  /// The agent-wide registry of running desk chats; absent in tests that
  /// start none (the desk chat requests are then refused).
  std::shared_ptr<DeskChatRegistry> DeskChats;
  /// The desk chats' folder (chats::DeskDir); empty when unknown.
  std::string DeskDir;
  /// The program whose attach command shows a desk chat; the agent's own
  /// executable when empty (Deps::DeskExe).
  std::string DeskExe;
  /// The trash that deleted projects go to.
  trash::Bin Trash;
  /// The keep-awake mode this agent keeps the computer awake with; absent
  /// where the desktop application or the managed service owns it.
  std::shared_ptr<headless::KeepAwake> KeepAwake;
  /// Stops the warm dev server of a folder (Deps::StopWarmIn); may be empty.
  std::function<void(const std::string& folder)> StopWarmIn;
  /// Limits of the workers that run this object's long requests; read when
  /// the first task starts.
  TaskLimits Tasks;
  /// The agent-wide workers of the workspaces calls, shared by every
  /// control object; this object's client (its connection or session) gets
  /// its share of them. When absent the object makes workers of its own.
  std::shared_ptr<SharedTasks> WorkspacesWork;
  /// What the emulator set-up asks of the computer; tests replace it.
  SetupProbes Probes;
  /// The Xcode licence step; xcode::Accept when empty (tests replace it).
  std::function<base::Result<xcode::Status>(const base::Stop&, std::string_view password)> XcodeAccept;

  /// Stores the channel and makes HandleMessage its message callback (and
  /// HandleQuick its quick handler). Called once, right after the fields
  /// are filled.
  void Bind(DataChannelPtr ch);

  /// Handles one channel message (runs on the channel's message callback).
  /// A message that is not a CtlRequest is logged and dropped.
  void HandleMessage(std::string_view message);
  /// Answers a ping at once (true) and leaves every other message to
  /// HandleMessage (false); it never waits, so it may run on the channel's
  /// reader.
  bool HandleQuick(std::string_view message);

  /// The only way an answer leaves: encodes it and sends it on "ctl", or on a
  /// "ctlresp-" channel when it is larger than kMaxInlineAnswer.
  void send(const v1::CtlResponse& resp);
  /// Answers an empty `ok` when err is empty, else `error` with errCode(err)
  /// and the error's whole text.
  void okOrErr(uint64_t id, const base::Status& err);
  /// Answers `error` with the code and message.
  void sendError(uint64_t id, int code, std::string_view message);
  /// The code of an error: 1 term or files not found, 2 path escapes the
  /// files root, 3 invalid files request, 4 anything else. Never 5.
  static int errCode(const base::Error& err);

  /// Runs fn on one of this object's workers (keeping this object alive and
  /// holding the channel open for the answer meanwhile), for requests whose
  /// answers may come in any order. While Tasks.queued tasks already wait
  /// for a worker, go waits for room, which holds up only this channel's
  /// delivery. Called from one of the workers, it runs fn at once.
  void go(std::function<void()> fn);

  // ---- request groups, offered in this order; each returns true when the
  // body is one of its kinds (the request is then answered or will be) ----
  bool dispatchTerminal(uint64_t id, const v1::CtlRequest& req);
  bool dispatchFiles(uint64_t id, const v1::CtlRequest& req);
  bool dispatchEmulators(uint64_t id, const v1::CtlRequest& req);
  bool dispatchGit(uint64_t id, const v1::CtlRequest& req);
  bool dispatchSystem(uint64_t id, const v1::CtlRequest& req);
  bool dispatchProject(uint64_t id, const v1::CtlRequest& req);
  /// The offline export kinds of the project group (ctl_offline.cpp).
  bool dispatchOffline(uint64_t id, const v1::CtlRequest& req);
  bool dispatchPublish(uint64_t id, const v1::CtlRequest& req);
  bool dispatchIntegrations(uint64_t id, const v1::CtlRequest& req);

  // ---- feature gates: run the handler, or answer code 5 with the gate's message ----
  void terminal(uint64_t id, const std::function<void()>& handler);
  void files(uint64_t id, const std::function<void()>& handler);
  void emulators(uint64_t id, const std::function<void()>& handler);
  void physicalDevices(uint64_t id, const std::function<void()>& handler);
  /// The git gate: runs the handler in place when the git switch is on and
  /// the git service is present.
  void gitGate(uint64_t id, const std::function<void()>& handler);
  /// The git gate for long reads: the handler runs on one of the workers.
  void gitAsync(uint64_t id, std::function<void()> handler);
  /// Publishing requests that run at once on one control object; those
  /// beyond wait for one of them to end.
  static constexpr size_t kPublishWorkers = 32;
  /// The publish gate: starts the handler on one of the publishing workers
  /// when the publish switch is on and the publishing manager is present.
  void publishGate(uint64_t id, std::function<void()> handler);
  void integrationsGate(uint64_t id, const std::function<void()>& handler);

  // ---- publishing requests (ctl_publish.cpp), behind the publish gate ----
  /// Answers one of the publishing group's kinds; runs on a worker.
  void handlePublish(uint64_t id, const v1::CtlRequest& req);

  // ---- integrations requests (ctl_integrations.cpp), behind the integrations gate ----
  /// Answers one of the integrations group's kinds.
  void handleIntegrations(uint64_t id, const v1::CtlRequest& req);
  /// The key under which the vault keeps a project's trusted MCP servers:
  /// the folder the files service locates for it, else the text as sent.
  std::string mcpTrustKey(const std::string& project);

  // ---- requests handled here ----
  void handleAutomationsCall(uint64_t id, const v1::CtlRequest& req);
  void handleVoiceCall(uint64_t id, const v1::CtlRequest& req);
  void handleSystemInfo(uint64_t id);
  /// The autonomous turns' settings and log (ctl_autonomous.cpp).
  void sendAutonomousConfig(uint64_t id);
  void handleAutonomousSet(uint64_t id, const v1::AutonomousSet& req);
  void handleAutonomousPending(uint64_t id, const v1::AutonomousPending& req);
  /// Asks the desktop application for its hosting approvals; `set` is the
  /// change to make, or null for a read.
  void handleDesktopApprovals(uint64_t id, const v1::DesktopApprovalsSet* set);
  void handleDesktopUpdate(uint64_t id, const v1::DesktopUpdate& req);
  /// Answers ok, then asks the desktop application to restart itself.
  void restartDesktop(uint64_t id);
  /// Stores the local model server's parallelism (1 to 8) in local-llm.json
  /// of the default configuration folder; asks the desktop application to
  /// restart the server when the stored value changed.
  void handleLocalLLMSet(uint64_t id, uint32_t count);
  /// Asks the desktop application to update the local model server; code 5
  /// when the desktop application did not start this agent.
  void handleLocalLLMUpdate(uint64_t id);

  // ---- workspaces calls (ctl_workspaces.cpp) ----
  /// Queues the call for the shared workers and returns at once; a worker
  /// routes the op and sends one `workspaces_result` (never a CtlError).
  /// A call past the client's queue is answered at once with a "busy" error.
  void handleWorkspacesCall(uint64_t id, const v1::CtlRequest& req);
  /// What a workspaces call does once its answer has gone; may be empty.
  using AfterAnswer = std::function<void()>;
  /// The router: picks the op's handler by its name, in a fixed order.
  /// after: set by an op with work that must follow its answer.
  base::Result<std::string> workspacesOp(std::string_view op, std::string_view body, AfterAnswer* after = nullptr);
  /// The chat workspace operations ("scan", "remove", ...), the router's last rule.
  base::Result<std::string> workspaceOp(std::string_view op, std::string_view body);
  /// "files_os_paths": view paths of the files root turned into this computer's paths.
  base::Result<std::string> filesOSPaths(std::string_view body);
  /// "home_style_get" and "home_style_set".
  base::Result<std::string> homeStyleOp(std::string_view op, std::string_view body);
  /// "auto_sync_get" and "auto_sync_set".
  base::Result<std::string> autoSyncOp(std::string_view op, std::string_view body);
  /// The storage collector's operations ("gc_status", "gc_set_warn",
  /// "gc_suggest", "gc_apply", "gc_sweep"; ctl_storage.cpp).
  base::Result<std::string> gcOp(std::string_view op, std::string_view body);
  /// The clean-up engine's scan and clean of tool caches, each answered
  /// from a task of its own within 300 seconds (ctl_storage.cpp).
  void handleDiskCleanupScan(uint64_t id);
  void handleDiskCleanupRun(uint64_t id, const v1::DiskCleanupRun& req);
  /// The projects folder operations ("projects_folder_*"; ctl_projects_folder.cpp).
  /// A new folder under the desktop application sets *after to the restart
  /// request, which the application acts on once it has read the answer.
  base::Result<std::string> projectsFolderOp(std::string_view op, std::string_view body, AfterAnswer* after);
  /// "project_delete" and the trashed apps' operations ("project_trashed_*";
  /// ctl_project_delete.cpp).
  base::Result<std::string> projectDeleteOp(std::string_view op, std::string_view body);
  /// "project_trash" (ctl_project_delete.cpp).
  base::Result<std::string> projectTrashOp(std::string_view body);
  /// "project_move" (ctl_project_move.cpp).
  base::Result<std::string> projectMoveOp(std::string_view body);
  /// "local_context_get" and "local_context_set": the local model server's
  /// context size per model, in local-context.json beside config.toml
  /// (ctl_local_context.cpp).
  base::Result<std::string> localContextOp(std::string_view op, std::string_view body);
  /// The desk chat operations ("desk_chat_*"; ctl_desk_chats.cpp).
  base::Result<std::string> deskChatOp(std::string_view op, std::string_view body);

  // ---- set-up requests (ctl_setup.cpp) ----
  /// "android_setup_start|status", "ios_setup_start|status".
  base::Result<std::string> emulatorSetup(std::string_view op);
  /// "setup_list", "setup_run", "setup_input", "setup_cancel" over the
  /// agent's step runner (SetupSteps); each answers {"steps":[...]}.
  base::Result<std::string> computerSetupOp(std::string_view op, std::string_view body);
  /// "keep_awake_get" and "keep_awake_set".
  base::Result<std::string> keepAwakeOp(std::string_view op, std::string_view body);
  /// "remote_scan", "remote_probe", "remote_start", "remote_status",
  /// "remote_cancel" over the agent's install jobs (RemoteJobs).
  base::Result<std::string> remoteOp(std::string_view op, std::string_view body);
  /// Each answers `xcode_setup_status_result` (or the error) from a worker.
  void xcodeSetupStatus(uint64_t id);
  void xcodeSetupAccept(uint64_t id, std::string password);

  // ---- offline export requests (ctl_offline.cpp), behind the files gate ----
  void handleOfflineExportStart(uint64_t id, const v1::CtlRequest& req);
  void handleOfflineExportStatus(uint64_t id, const v1::CtlRequest& req);
  /// Runs on one of the workers: the walk may take up to 10 seconds.
  void handleOfflineStaleCheck(uint64_t id, const v1::CtlRequest& req);
  /// Answers `offline_export_status_result`; an archive outside the files
  /// root (and its mounts) turns the answer into a failure.
  void sendOfflineStatus(uint64_t id, const offlineexport::Status& st);

  // ---- hosting requests (ctl_hosting.cpp), behind the files gate ----
  /// How the folder would be published; runs on one of the workers.
  void handleHostingDetect(uint64_t id, const v1::CtlRequest& req);
  /// Opens "hosting-<id>" back to the client, answers its label and leaves
  /// the deploy, whose events that channel carries, to a task of its own.
  void handleHostingDeploy(uint64_t id, const v1::CtlRequest& req);
  /// The folder of the files root that path names (it need not exist), or
  /// nullopt after answering the error: the files service's, or the root's
  /// escape when a link on the way leads out of it.
  std::optional<std::string> hostingPath(uint64_t id, std::string_view path);

  // ---- emulator and device requests (ctl_emulators.cpp) ----
  /// Answers one of the emulator group's kinds, behind the emulator gate.
  /// Start, stop, key input, the AVD list and the OS list run on the
  /// workers; the rest (touch input among them, which keeps its order)
  /// inline. Touch and key input are never answered.
  void handleEmulators(uint64_t id, const v1::CtlRequest& req);
  /// Answers `physical_device_list` from one of the workers, behind the
  /// devices gate.
  void handlePhysicalDevices(uint64_t id);

  // ---- files requests (ctl_files.cpp), behind the files gate ----
  /// Answers one of the files group's kinds.
  void handleFiles(uint64_t id, const v1::CtlRequest& req);
  /// Answers `files_read_start`: the content itself for a small whole file,
  /// else the label of a "file-<id>" channel that then carries the bytes
  /// and closes.
  void handleFilesRead(uint64_t id, const v1::FilesRead& req);

  // ---- git requests (ctl_git.cpp), behind the git gate ----
  /// Answers one of the git group's kinds.
  void handleGit(uint64_t id, const v1::CtlRequest& req);
  /// The code of a git failure: 1 not a repository, 2 sign-in required,
  /// 3 the source host's tool missing or not signed in and the files root
  /// that is not a project; otherwise errCode's.
  static int gitErrCode(const base::Error& err);

  // ---- project detection requests (ctl_project.cpp), behind the files gate;
  // each runs on one of the workers ----
  /// The app kind of the folder (with probe_subdirs, of its app subfolder).
  void handleProjectDetect(uint64_t id, const v1::CtlRequest& req);
  /// The folder's app targets.
  void handleProjectTargets(uint64_t id, const v1::CtlRequest& req);
  /// The iOS bundle identifier and Android application id for a kind.
  void handleAppIdsDetect(uint64_t id, const v1::CtlRequest& req);
  /// Runs on one of the workers: the import scan walks the sources.
  void handleNativeModulesScan(uint64_t id, const v1::CtlRequest& req);
  /// Runs on one of the workers: the web side test looks into node_modules.
  void handleDevCommandDetect(uint64_t id, const v1::CtlRequest& req);

  // ---- terminal requests (ctl_term.cpp), behind the terminal gate ----
  /// Answers one of the terminal group's kinds.
  void handleTerminal(uint64_t id, const v1::CtlRequest& req);
  /// Plain terminals, task-script command lines and their folders.
  void handleTerminalCreate(uint64_t id, const v1::TerminalCreate& req);
  /// Calls Create and answers `terminal_created` or the error.
  void createTerminal(uint64_t id, const v1::TerminalCreate& req);
  /// Starts the task of a "@quenlor-task" command line in a terminal in `folder`.
  void createTaskTerminal(uint64_t id, const v1::TerminalCreate& req, const std::string& folder);
  /// Opens "term-<id>" back to the client, makes it the session's input and
  /// attaches it; answers `terminal_attached` or closes it and answers the error.
  void handleTerminalAttach(uint64_t id, const v1::TerminalAttach& req);
  /// Raises the computer's own screen of the session, or opens a terminal
  /// window running this program's attach for it.
  void handleTerminalOpenOnComputer(uint64_t id, const std::string& session_id);
  /// The "term-" channel this object opened for the session's last
  /// attachment, or nullptr.
  std::shared_ptr<term::Channel> termChan(const std::string& session_id);
  /// Whether the service's List has a session with exactly this id.
  static bool termExists(TerminalService& svc, const std::string& session_id);

  // ---- the terminal-workspace tool's terminals and operations (ctl_herdr.cpp) ----
  /// Builds the terminal list (with the tool's agents when with_herdr) and
  /// answers `terminal_list_result`, folders in the files root's form when
  /// the files feature is on.
  void sendTerminalList(uint64_t id, bool with_herdr);
  /// Answers a terminal list with the tool's agents from a worker. One such
  /// list is built at a time on this channel: the requests that come while
  /// it is built are answered together by the next one, so that lists
  /// waiting on a slow tool hold one worker, never the channel's last ones.
  void queueHerdrList(uint64_t id);
  /// The own terminals (without the tool's view sessions when Herdr is
  /// present), then, when with_herdr, one entry per agent of the table;
  /// with questions, the screens of the agents that wait for the user are
  /// read side by side within one limit for their last_line.
  std::vector<v1::TerminalSessionInfo> terminalListWithHerdr(bool with_herdr, bool questions = true);
  /// Makes sure a view session with the "herdr." id exists, so that the
  /// ordinary attach can join it. Waits up to about 3 seconds for the
  /// watcher to know the agent.
  base::Status startHerdrAttach(const std::string& session_id, const v1::TerminalAttach& req);
  /// The herdr-core case: the tool's attach command in a pseudo-terminal of
  /// its own, made into the view session.
  base::Status startCoreAttach(const std::string& session_id, const v1::TerminalAttach& req, const herdr::Agent& a);
  /// Answers one prompt, approval or denial for an agent.
  void handleHerdrAction(uint64_t id, const v1::HerdrAction& req);
  /// A folder from the wire (the files root's form) as this computer's path.
  base::Result<std::string> herdrToOS(const std::string& path);
  /// A folder of this computer in the files root's form; empty when the
  /// files root does not take it.
  std::string herdrFromOS(const std::string& path);
  /// "herdr_mirror_get" and "herdr_mirror_set".
  base::Result<std::string> herdrMirrorOp(std::string_view op, std::string_view body);
  /// The other "herdr_" ops, each within 45 seconds; the "herdr_core_" ones
  /// go on to herdrCoreOp.
  base::Result<std::string> herdrOp(std::string_view op, std::string_view body);
  base::Result<std::string> herdrCoreOp(const base::Stop& stop, std::string_view op, std::string_view body);
  /// A "worktree.list" result with its paths in the files root's form; the
  /// result unchanged when it is not an object.
  std::string herdrWorktreesFromOS(const std::string& result);

 private:
  void sendChunked(uint64_t id, std::string encoded);
  bool sendOnCtl(std::string_view bytes, std::string_view what);
  void unknownBody(uint64_t id);
  /// Builds one terminal list and sends it as the answer to each id.
  void answerTerminalList(const std::vector<uint64_t>& ids, bool with_herdr, bool questions);
  TaskPool& pool();
  /// The workers of the publishing requests (at least kPublishWorkers).
  TaskPool& publishPool();
  /// go on the given workers.
  void runOn(TaskPool& workers, std::function<void()> fn);
  SharedTasks& workspacesWork();

  std::mutex termMu_;  // guards termChans_ only; never held while calling out
  std::map<std::string, std::shared_ptr<term::Channel>> termChans_;
  std::mutex sendMu_;
  DataChannelPtr ch_;
  std::mutex poolMu_;  // guards making pool_
  std::shared_ptr<TaskPool> pool_;
  std::shared_ptr<TaskPool> publishPool_;  // guarded by poolMu_
  std::shared_ptr<SharedTasks> ownWork_;  // guarded by poolMu_; made when WorkspacesWork is absent
  // The terminal lists with the tool's agents (queueHerdrList): the request
  // ids that the next build answers, and whether a build runs.
  std::mutex listMu_;  // guards listWaiting_ and listRunning_
  std::vector<uint64_t> listWaiting_;
  bool listRunning_ = false;
};

/// A control object filled from the daemon's services, as the control
/// channels (ctl_channels.h) build one: the services of deps, the opener of the channel's session or
/// local connection, the channel's logger, the events publisher, and
/// ConfigDir = the folder of deps.NotifySocket (empty when that is empty).
std::shared_ptr<Ctl> NewCtl(const Deps& deps, std::shared_ptr<ChannelOpener> opener, base::Logger log,
                            EventsFunc events);

/// NewCtl, then Bind to ch: serves a "ctl" channel.
std::shared_ptr<Ctl> ServeCtl(DataChannelPtr ch, const Deps& deps, std::shared_ptr<ChannelOpener> opener,
                              base::Logger log, EventsFunc events);

/// The emulator set-up ops over a configuration folder (none: every op
/// fails) and config.toml (may be empty); what Ctl::emulatorSetup and
/// EmulatorSetup (setup.h) run.
base::Result<std::string> emulatorSetupOp(const std::string& cfg_dir, const std::string& cfg_path,
                                          const SetupProbes& probes, std::string_view op);
/// Why the Android emulator cannot be installed on the volume: its text
/// when fewer than 8 GiB are free, else "" (also when the query failed or
/// the total is 0).
std::string androidLowDisk(const base::Result<sysinfo::Disk>& disk);
/// Why the Android emulator cannot run on this computer.
std::string androidUnsupportedReason(bool native_arm64);

/// The parallelism of the local model server stored in local-llm.json in the
/// folder (the bare file name in the working folder when folder is empty):
/// 1 when missing, unreadable or 0 or less; at most 8.
uint32_t ollamaParallel(std::string_view folder);
/// Writes the parallelism to local-llm.json in the folder (created owner
/// only when missing), as 8 when 9 or more and 1 when below 2; the file is
/// replaced atomically and readable by its owner only.
base::Status setOllamaParallel(std::string_view folder, uint32_t count);

/// The largest context size and the most models local-context.json holds.
inline constexpr int64_t kMaxContextSize = 16777216;
inline constexpr size_t kMaxContextModels = 500;
/// The context sizes stored in the file, by model name: empty when the file
/// is missing, unreadable or not a table of sizes.
std::map<std::string, int64_t> loadLocalContexts(const std::string& file);

}  // namespace quenlor::ctl
