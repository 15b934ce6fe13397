// The record of services that the daemon hands to the peer layer, and the
// interfaces through which the peer layer and the control service reach them.
// The peer layer declares these interfaces itself so that any service can be
// absent (its feature switch off) or replaced by a substitute in tests; an
// absent service is an empty pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "agent/internal/forward/forward.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/identity/identity.h"

namespace quenlor::v1 {
class Envelope;
class IceServer;
class TerminalCreate;
class TerminalSessionInfo;
}  // namespace quenlor::v1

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

namespace quenlor::peer {

/// The signalling client as the peer layer sends through it.
class Sender {
 public:
  virtual ~Sender() = default;
  /// The ICE servers of the latest hello acknowledgement (empty before the first).
  virtual std::vector<v1::IceServer> ICEServers() = 0;
  /// Queues one envelope without waiting; fails when the queue is full.
  virtual base::Status Send(const v1::Envelope& env) = 0;
};

/// The public keys of the user's other devices (32 bytes each).
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  /// Fetches the device's key anew; nullopt when it cannot be had.
  virtual std::optional<std::string> RefreshKey(std::string_view device_id) = 0;
  /// The device's pinned key (fetched and pinned on first use); nullopt when none.
  virtual std::optional<std::string> ResolveKey(std::string_view device_id) = 0;
};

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

/// The hosting approval settings that the desktop application holds.
struct HostingApprovals {
  bool Linked = false;
  bool AutoApprove = false;
};

/// An answer about hosting approvals: the values, and an error that may
/// come beside them (the desktop application's own error text comes with
/// the values it sent; every other failure with zero values).
struct HostingApprovalsAnswer {
  HostingApprovals Approvals;
  base::Status Err;
};

/// The desktop application's hosting approvals (the desktop IPC broker).
/// Every operation is called from many tasks at once; the context cuts a
/// wait short.
class DesktopApprovals {
 public:
  virtual ~DesktopApprovals() = default;
  virtual bool ApprovalsAvailable() = 0;
  virtual HostingApprovalsAnswer GetApprovals(const base::Stop& ctx) = 0;
  virtual HostingApprovalsAnswer SetApprovals(const base::Stop& ctx, std::string_view minter, bool auto_approve) = 0;
};

/// The state of the desktop application's own updates, as it reports it.
struct DesktopUpdateState {
  std::string Current;
  std::string Ready;
  std::string Notes;
  bool Checking = false;
  int64_t CheckedAt = 0;
  std::string CheckError;
  std::vector<std::string> Busy;
  bool NeedsPassword = false;
  bool Restarting = false;
  int64_t LastAt = 0;
  std::string LastFrom;
  std::string LastTo;
  std::string LastOutcome;
  std::string LastError;
  std::string Error;  ///< the desktop application's own error; the caller passes it on
};

/// The desktop application's updates (the desktop IPC broker): the actions
/// "status", "check" and "apply".
class DesktopUpdater {
 public:
  virtual ~DesktopUpdater() = default;
  virtual base::Result<DesktopUpdateState> DesktopUpdate(const base::Stop& ctx, std::string_view action,
                                                         bool force) = 0;
  virtual bool UpdatesAvailable() = 0;
};

/// Sends a push notification to the user's phone: title, body, link, dedupe key.
using PushFunc = std::function<void(std::string_view title, std::string_view body, std::string_view link,
                                    std::string_view dedupe_key)>;

/// What the daemon hands to the peer layer, filled once before the peer
/// manager is made and copied; the services live as long as the daemon and
/// the peer layer never closes them. Fields follow the order of the design;
/// the services that are not part of this build yet are left out and come
/// with their services.
struct Deps {
  identity::Identity Identity;  ///< the computer's Ed25519 key pair
  std::shared_ptr<Sender> Signal;  ///< the signalling client; absent in tests of the local socket only
  std::shared_ptr<TerminalService> Term;  ///< the terminal manager; always present in the daemon
  /// The files root service; absent when the files feature is off or its
  /// root could not be opened.
  std::shared_ptr<files::Service> Files;
  /// The git service over the files root; absent when the git feature is
  /// off or there is no files service.
  std::shared_ptr<git::Service> Git;
  // Herdr, HerdrMirror, Emulator, Devices, Publish and Integrations come with their services.
  core::Features Features;  ///< the nine feature switches
  /// The TCP forwarder's settings; a forward runs only when both its Enabled
  /// and Features.Forward are on.
  forward::Config Forward;
  std::shared_ptr<KeyResolver> Resolver;  ///< the pinned-key store; absent: no key is known
  std::string NotifySocket;  ///< the local control pipe's socket; its folder is the configuration folder
  std::string ConfigPath;    ///< path of config.toml; may be empty
  /// The git service of the personal store in the configuration folder;
  /// absent without a git service or when the store cannot be opened.
  std::shared_ptr<git::Service> UserStoreGit;
  /// The chat workspaces service; absent without a git service.
  std::shared_ptr<workspaces::Service> Workspaces;
  /// The storage collector; absent in tests without one.
  std::shared_ptr<storagegc::GC> Storage;
  std::shared_ptr<VoiceService> Voice;  ///< may be absent
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged, never sent in an answer
  std::string Version;      ///< the agent's version
  std::string DeviceID;
  PushFunc Push;
  std::shared_ptr<AutomationsService> Automations;  ///< absent at first; set later by the peer manager
  /// Both the desktop IPC broker when the desktop application started the
  /// agent; absent otherwise.
  std::shared_ptr<DesktopApprovals> Approvals;
  std::shared_ptr<DesktopUpdater> Updater;
  base::Logger Log;  ///< the daemon's logger with component=peer
};

}  // namespace quenlor::peer
