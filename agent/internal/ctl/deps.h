// The record of services that the daemon hands to the control channels, and
// the interfaces through which the control service reaches those it declares
// itself (the terminal manager, the automations engine, the speech service),
// so that any service can be absent (its feature switch off) or replaced by
// a substitute in tests; an absent service is an empty pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/desktopipc/desktop_app.h"
#include "agent/internal/devices/devices.h"
#include "agent/internal/emulator/emulator.h"
#include "agent/internal/trash/trash.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::herdr {
class Watcher;
class MirrorSetting;
}  // namespace quenlor::herdr

namespace quenlor::v1 {
class TerminalCreate;
class TerminalSessionInfo;
class SetIntegrationCredential;
class ListIntegrationsResult;
class TestIntegrationResult;
class CliLoginStatusResult;
class CliLoginStartResult;
class CliLoginCompleteResult;
enum PublishProvider : int;
class PublishApp;
class PublishAppListResult;
class PublishAppStore;
class PublishAppStoreResult;
class PublishAppleAppStatusResult;
class PublishAppleKeys;
class PublishAppleKeysResult;
class PublishApplePrepareResult;
class PublishAppleSetup;
class PublishAppleSetupCheckResult;
class PublishAppleSetupResult;
class PublishAppleSignIn;
class PublishAppleSignInResult;
class PublishCredentialSet;
class PublishCredentialStatusResult;
class PublishCredentialValidateResult;
class PublishGoogleAppStatusResult;
class PublishGooglePrepareResult;
class PublishGoogleUploadResult;
class PublishIconCheckResult;
class PublishMetadata;
class PublishMetadataPushResult;
class PublishPreflightResult;
class PublishReviewStatusResult;
class PublishRollout;
class PublishRolloutResult;
class PublishSubmit;
class PublishSubmitResult;
class PublishTestFlight;
class PublishTestFlightResult;
}  // namespace quenlor::v1

namespace quenlor::base {
class Stop;
}  // namespace quenlor::base

namespace quenlor::term {
class Channel;  // what a terminal attachment writes to; declared by the terminal manager
}  // namespace quenlor::term

namespace quenlor::files {
class Service;  // the files root service (agent/internal/files/files.h)
}  // namespace quenlor::files

namespace quenlor::git {
class Service;  // the git service (agent/internal/git/git.h)
}  // namespace quenlor::git

namespace quenlor::workspaces {
class Service;  // the chat workspaces service (agent/internal/workspaces/workspaces.h)
}  // namespace quenlor::workspaces

namespace quenlor::storagegc {
class GC;  // the storage collector (agent/internal/storagegc/storagegc.h)
}  // namespace quenlor::storagegc

namespace quenlor::offlineexport {
class Manager;  // the offline export jobs (agent/internal/offlineexport/offlineexport.h)
}  // namespace quenlor::offlineexport

namespace quenlor::exec {
class Sessions;  // the exec session registry (agent/internal/exec/sessions.h)
}  // namespace quenlor::exec
namespace quenlor::tasks {
class Tasks;  // the task scripts (agent/internal/tasks/tasks.h)
}  // namespace quenlor::tasks
namespace quenlor::machine {
class Manager;  // the runner of the computer's set-up steps (agent/internal/machine/machine.h)
}  // namespace quenlor::machine

namespace quenlor::remote {
class Jobs;  // the install jobs on other computers (agent/internal/remote/jobs.h)
}  // namespace quenlor::remote
namespace quenlor::headless {
class KeepAwake;  // the keep-awake mode and task (agent/internal/headless/awake.h)
}  // namespace quenlor::headless

namespace quenlor::ctl {

class HostingDeploys;  // the deploys of the hosting requests (ctl_hosting.h)
class DeskChatRegistry;  // the running desk chats (ctl_desk_chats.h)
class SharedTasks;       // the workers of the workspaces calls (ctl_shares.h)

/// The terminal manager. Every operation is called from many tasks at once.
class TerminalService {
 public:
  virtual ~TerminalService() = default;
  /// Attaches a screen to the session: replays its scrollback to the
  /// channel, then streams; returns the replayed byte count.
  virtual base::Result<uint64_t> Attach(const std::string& session_id, std::shared_ptr<term::Channel> ch,
                                        uint32_t cols, uint32_t rows) = 0;
  /// Starts a terminal; returns its session id.
  virtual base::Result<std::string> Create(const v1::TerminalCreate& req) = 0;
  virtual base::Status Detach(const std::string& session_id) = 0;
  virtual base::Status Input(const std::string& session_id, std::string_view data) = 0;
  virtual base::Status Kill(const std::string& session_id) = 0;
  virtual std::vector<v1::TerminalSessionInfo> List() = 0;
  virtual base::Status Resize(const std::string& session_id, uint32_t cols, uint32_t rows) = 0;
  /// Waits, at most within, until the killed sessions have gone (their
  /// programs have exited); true when they have. A service that cannot
  /// tell says true at once.
  virtual bool WaitGone(const std::vector<std::string>& /*session_ids*/, std::chrono::milliseconds /*within*/) {
    return true;
  }
};
// The terminal manager's optional capabilities (clientAttacher, taskTerminals,
// terminalSearcher, viewCreator, sharedTerminals) come with the terminal requests.

/// The automations engine: one general call of an operation name and JSON
/// arguments, answered with JSON bytes.
class AutomationsService {
 public:
  virtual ~AutomationsService() = default;
  virtual base::Result<std::string> Call(std::string_view op, std::string_view args) = 0;
};

/// What an MCP OAuth sign-in's start gives: the address to open in a browser
/// and the state that names the sign-in when it completes.
struct McpOAuthStarted {
  std::string authorization_url;
  std::string state;
};

/// The credentials vault and the MCP servers' settings (the integrations
/// Manager, through an adapter the daemon makes). Refusals of a request's
/// content are errors of the vault's invalid-argument kind
/// (kIntegrationsInvalidArgKind) themselves, never wrapped. Credential field
/// values and codes pass through and are never logged. Every operation is
/// called from many tasks at once; those with a stop end their network calls
/// and child processes when it is raised.
class IntegrationsService {
 public:
  virtual ~IntegrationsService() = default;
  virtual base::Status SetCredential(const v1::SetIntegrationCredential& req) = 0;
  virtual v1::ListIntegrationsResult List() = 0;
  virtual base::Status DeleteCredential(const std::string& provider) = 0;
  /// Never fails: a failure is a result with ok false and its message.
  virtual v1::TestIntegrationResult Test(const std::string& provider) = 0;
  virtual base::Status SetMcpTrust(const std::string& project, const std::string& name,
                                   const std::string& fingerprint) = 0;
  virtual base::Status RemoveMcpTrust(const std::string& project, const std::string& name) = 0;
  /// Server name to fingerprint.
  virtual std::map<std::string, std::string> GetMcpTrust(const std::string& project) = 0;
  /// The global MCP server file's text; empty when there is no file.
  virtual base::Result<std::string> GetGlobalMcp() = 0;
  virtual base::Status SetGlobalMcp(std::string_view json) = 0;
  virtual base::Result<McpOAuthStarted> McpOAuthStart(const base::Stop& stop, const std::string& provider,
                                                      const std::string& label, const std::string& mcp_spec) = 0;
  virtual base::Status McpOAuthComplete(const base::Stop& stop, const std::string& provider, const std::string& code,
                                        const std::string& state) = 0;
  virtual base::Result<v1::CliLoginStatusResult> CliLoginStatus(const base::Stop& stop,
                                                                const std::string& provider) = 0;
  virtual base::Result<v1::CliLoginStartResult> CliLoginStart(const base::Stop& stop, const std::string& provider) = 0;
  virtual base::Result<v1::CliLoginCompleteResult> CliLoginComplete(const base::Stop& stop,
                                                                    const std::string& provider,
                                                                    const std::string& session_id,
                                                                    const std::string& code) = 0;
  virtual base::Status CliLoginCancel(const std::string& provider, const std::string& session_id) = 0;
};

/// The publishing manager (through an adapter the daemon makes), in the
/// order of its operations' names. Refusals of a request's content are
/// errors of kind kPublishInvalidArgKind themselves, never wrapped. The
/// operations without an error report their failures inside the result.
/// Every operation is called from many tasks at once, and may take as long
/// as the store traffic it makes (an upload, a poll).
class PublishService {
 public:
  virtual ~PublishService() = default;
  virtual base::Status AddApp(const v1::PublishApp& app) = 0;
  virtual v1::PublishAppStoreResult AppStore(const v1::PublishAppStore& req) = 0;
  virtual base::Result<v1::PublishAppleAppStatusResult> AppleAppStatus(const std::string& bundle_id,
                                                                       const std::string& build_number) = 0;
  virtual v1::PublishAppleKeysResult AppleKeys(const v1::PublishAppleKeys& req) = 0;
  virtual base::Result<v1::PublishApplePrepareResult> ApplePrepareKey() = 0;
  virtual v1::PublishAppleSetupResult AppleSetup(const v1::PublishAppleSetup& req) = 0;
  virtual v1::PublishAppleSetupCheckResult AppleSetupCheck() = 0;
  virtual v1::PublishAppleSignInResult AppleSignIn(const v1::PublishAppleSignIn& req) = 0;
  virtual base::Result<v1::PublishIconCheckResult> CheckIcon(const std::string& project_path,
                                                             v1::PublishProvider provider) = 0;
  virtual base::Status DeleteCredential(v1::PublishProvider provider) = 0;
  virtual base::Result<v1::PublishGooglePrepareResult> GooglePrepare() = 0;
  virtual v1::PublishAppListResult ListApps() = 0;
  virtual base::Result<v1::PublishGoogleAppStatusResult> PlayAppStatus(const std::string& package_name,
                                                                       const std::string& track) = 0;
  virtual base::Result<v1::PublishGoogleUploadResult> PlayUpload(const std::string& package_name,
                                                                 const std::string& project_path,
                                                                 const std::string& track) = 0;
  virtual base::Result<v1::PublishPreflightResult> Preflight(const std::string& project_path,
                                                             v1::PublishProvider provider, const std::string& app_id,
                                                             const std::string& locale) = 0;
  virtual base::Result<v1::PublishMetadataPushResult> PushMetadata(const std::string& project_path,
                                                                   v1::PublishProvider provider,
                                                                   const std::string& app_id,
                                                                   const std::string& locale) = 0;
  virtual base::Result<v1::PublishMetadata> ReadMetadata(const std::string& project_path, v1::PublishProvider provider,
                                                         const std::string& locale) = 0;
  virtual base::Status RemoveApp(v1::PublishProvider provider, const std::string& app_id) = 0;
  virtual base::Result<v1::PublishReviewStatusResult> ReviewStatus(v1::PublishProvider provider,
                                                                   const std::string& app_id,
                                                                   const std::string& track) = 0;
  virtual base::Result<v1::PublishRolloutResult> Rollout(const v1::PublishRollout& req) = 0;
  virtual base::Status SetCredential(const v1::PublishCredentialSet& req) = 0;
  virtual v1::PublishCredentialStatusResult Status() = 0;
  /// Never fails: a failed check is valid false with a detail.
  virtual v1::PublishCredentialValidateResult Validate(v1::PublishProvider provider) = 0;
  virtual base::Result<v1::PublishSubmitResult> Submit(const v1::PublishSubmit& req) = 0;
  virtual v1::PublishTestFlightResult TestFlight(const v1::PublishTestFlight& req) = 0;
  /// metadata may be null (no listing in the request).
  virtual base::Status WriteMetadata(const std::string& project_path, v1::PublishProvider provider,
                                     const v1::PublishMetadata* metadata) = 0;
};

/// The kind of the publishing manager's refusals of a request's content;
/// the same text as the publish package's own (which this package does not
/// depend on).
inline constexpr std::string_view kPublishInvalidArgKind = "publish.invalid_arg";

/// The emulator manager (through an adapter the daemon makes). Every
/// operation is called from many tasks at once. Start, Stop, ListAvds and
/// ListOs may take long (a start up to 240 seconds); the control channel
/// calls them from its workers, never from a channel's message callback.
class EmulatorService {
 public:
  virtual ~EmulatorService() = default;
  /// Starts the download in the background and returns at once.
  virtual void DownloadOs(std::string_view platform, std::string_view id) = 0;
  virtual base::Status InjectKey(std::string_view button, std::string_view text) = 0;
  virtual base::Status InjectTouch(std::string_view action, double x, double y, int32_t pointer_id) = 0;
  virtual std::vector<emulator::Status> List() = 0;
  virtual std::vector<emulator::Avd> ListAvds() = 0;
  virtual std::vector<emulator::OsVersion> ListOs() = 0;
  virtual emulator::OsProgress OsProgress() = 0;
  /// A name that no entry has fails with an error of emulator::kNotFoundKind.
  virtual base::Result<emulator::Status> Start(std::string_view name, std::string_view avd) = 0;
  /// Like Start for a name that no entry has.
  virtual base::Status Stop(std::string_view name) = 0;
  /// Streams H.264 samples until stop is raised.
  virtual base::Status StreamVideo(const base::Stop& stop, const emulator::SampleSink& sink) = 0;
};

/// The connected phones (the devices Manager). Each List runs adb once and
/// may take up to 10 seconds.
class DeviceService {
 public:
  virtual ~DeviceService() = default;
  virtual devices::Listing List() = 0;
};

/// The kind of the vault's refusals of a request's content; the same text as
/// the integrations package's own (which this package does not depend on).
inline constexpr std::string_view kIntegrationsInvalidArgKind = "integrations.invalid_arg";

/// The speech service's answer to one call.
struct VoiceAnswer {
  std::string json;
  std::string audio;
};

/// The speech service: one general call of an operation name, JSON arguments
/// and audio bytes. The call has no deadline.
class VoiceService {
 public:
  virtual ~VoiceService() = default;
  virtual base::Result<VoiceAnswer> Call(std::string_view op, std::string_view json, std::string_view audio) = 0;
};

/// How long each sign-in of the integrations group may take before it is
/// answered with its deadline's failure.
struct SignInDeadlines {
  std::chrono::milliseconds McpOAuth{std::chrono::seconds(30)};  ///< an MCP OAuth start or completion
  std::chrono::milliseconds CliStatus{std::chrono::seconds(45)};
  std::chrono::milliseconds CliStart{std::chrono::seconds(70)};
  std::chrono::milliseconds CliComplete{std::chrono::seconds(90)};
};

/// What the daemon hands to the control channels, filled once at the start
/// and copied into every control object; the services live as long as the
/// daemon and the control service never closes them. Fields follow the
/// order of the design; the services that are not part of this build yet
/// are left out and come with their services.
struct Deps {
  std::shared_ptr<TerminalService> Term;  ///< the terminal manager; always present in the daemon
  /// The files root service; absent when the files feature is off or its
  /// root could not be opened.
  std::shared_ptr<files::Service> Files;
  /// The git service over the files root; absent when the git feature is
  /// off or there is no files service.
  std::shared_ptr<git::Service> Git;
  /// The terminal-workspace tool's watcher, which also manages its
  /// sessions; absent on a computer without the tool's support.
  std::shared_ptr<herdr::Watcher> Herdr;
  /// The mirror's on/off setting; absent without the mirror.
  std::shared_ptr<herdr::MirrorSetting> HerdrMirror;
  /// The emulator manager; absent when the emulator feature is off.
  std::shared_ptr<EmulatorService> Emulator;
  /// The connected-phone lister; absent when the devices feature is off.
  std::shared_ptr<DeviceService> Devices;
  /// The publishing manager; absent when the publish feature is off.
  std::shared_ptr<PublishService> Publish;
  /// The integrations vault; absent when the integrations feature is off.
  std::shared_ptr<IntegrationsService> Integrations;
  /// The integrations' sign-in deadlines; the defaults in the daemon.
  SignInDeadlines SignIns;
  core::Features Features;   ///< the nine feature switches
  std::string NotifySocket;  ///< the local control pipe's socket; its folder is the configuration folder
  std::string ConfigPath;    ///< path of config.toml; may be empty
  /// The chat workspaces service; absent without a git service.
  std::shared_ptr<workspaces::Service> Workspaces;
  /// The storage collector; absent in tests without one.
  std::shared_ptr<storagegc::GC> Storage;
  std::shared_ptr<VoiceService> Voice;  ///< may be absent
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged, never sent in an answer
  std::string Version;      ///< the agent's version
  std::shared_ptr<AutomationsService> Automations;  ///< absent at first; set later through the control channels
  /// Both the desktop IPC broker when the desktop application started the
  /// agent; absent otherwise.
  std::shared_ptr<desktopipc::DesktopApprovals> Approvals;
  std::shared_ptr<desktopipc::DesktopUpdater> Updater;
  base::Logger Log;  ///< the daemon's logger; the control channels' default
  /// The agent-wide offline export jobs, made once at the agent's start and
  /// shared by every control object; may be absent (exports then fail).
  std::shared_ptr<offlineexport::Manager> OfflineJobs;
  /// The agent-wide runner of hosting deploys, with the agent's stop and the
  /// builds' environment; the daemon waits for it on its way out. May be
  /// absent (deploys are then refused).
  std::shared_ptr<HostingDeploys> HostingTasks;
  /// The exec session registry, whose chats the project operations count
  /// and stop; always present in the daemon. Absent in tests without
  /// chats: none is counted or stopped.
  std::shared_ptr<exec::Sessions> Sessions;
  /// The agent's task scripts, which task terminals and desk chats run; may
  /// be absent (those requests are then refused).
  std::shared_ptr<const tasks::Tasks> TaskScripts;
  /// The agent-wide runner of the computer's set-up steps, which the busy
  /// report reads too; may be absent (the set-up requests are then refused).
  std::shared_ptr<machine::Manager> SetupSteps;
  /// The agent-wide install jobs on other computers, which the busy report
  /// reads too; may be absent (starting and following one is then refused).
  std::shared_ptr<remote::Jobs> RemoteJobs;
  /// The agent-wide registry of running desk chats, which the terminal
  /// notices read too; may be absent (the desk chat requests are then
  /// refused).
  std::shared_ptr<DeskChatRegistry> DeskChats;
  /// The desk chats' folder in the configuration folder
  /// (chats::DeskDir); empty when unknown.
  std::string DeskDir;
  /// The program whose attach command shows a desk chat; the agent's own
  /// executable when empty.
  std::string DeskExe;
  /// The trash that deleted projects go to; the default one records no
  /// items of other disks' trashes.
  trash::Bin Trash;
  /// The keep-awake mode of an agent that keeps the computer awake itself;
  /// absent, or without a mode, where the desktop application or the
  /// managed service owns keep-awake.
  std::shared_ptr<headless::KeepAwake> KeepAwake;
  /// The agent-wide workers of the workspaces calls, whose threads every
  /// client shares; may be absent (each control object then makes its own).
  std::shared_ptr<SharedTasks> WorkspacesWork;
  /// Stops the phone app's warm dev server when it serves the folder or a
  /// folder inside it; the project operations call it before a project's
  /// folders are deleted, trashed or moved. May be empty (nothing to stop).
  std::function<void(const std::string& folder)> StopWarmIn;
};

}  // namespace quenlor::ctl
