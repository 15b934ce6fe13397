// The channel router: every channel that a client opens to the agent, on a
// peer session or on the local client socket, is handed to the service that
// registered its label. The peer manager and the local socket both take it
// as a LocalRouter function (Func), so one router serves both; the local
// socket serves "events" of its own clients itself and never passes them here.
//
// The router itself serves only "events" (the peer events fan-out); the
// services register the rest with Handle (an exact label) and HandlePrefix
// (a label prefix). A label goes to its exact registration, else to
// "events", else to the longest registered prefix it starts with (a prefix
// must be followed by at least nothing: "exec-" alone is an exec channel,
// "exec" is not); anything else is closed with a warning "unknown data
// channel label; closing".
//
// Channels the agent opens itself ("term-", "file-", "ctlresp-") never pass
// through here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/local/local.h"
#include "pkg/base/log.h"

namespace quenlor::gitsync {
class SyncService;  // what the control service reaches of the computer sync
}  // namespace quenlor::gitsync

namespace quenlor::peer {

/// The scripts that exec channels run or hand to the assistants, as their
/// locators found them ("" for one not found).
struct ToolScripts {
  std::string ClaudeBridge, PiAdapter, PiLogin, Verify, Tasks, SecCheck, Docs, Memory, Skills, Scaffold, Bg,
      DriveAndRecord;
};

/// How the processes of an exec channel reach the MCP credential proxy:
/// its base URL and the secret its requests must carry. Both empty when the
/// proxy does not run.
struct MCPProxyAccess {
  std::string url;
  std::string token;
};

/// Makes sure the MCP proxy over the vault at the path runs.
using MCPProxyStarter = std::function<MCPProxyAccess(const std::string& vault_path)>;

/// Serves one channel of a registered label: `opener` opens further channels
/// to the same client (the peer session or local connection), `log` is that
/// session's logger. Runs on the task that reported the channel, so it must
/// only register callbacks and start tasks, never wait.
using ChannelHandler = std::function<void(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log)>;

/// Routes channels by label. Make it with NewRouter. Thread-safe: channels
/// are routed on the tasks that report them (a WebRTC callback, a local
/// connection's reader), so serveChannel only registers callbacks and
/// starts tasks, never waits.
class Router : public std::enable_shared_from_this<Router> {
 public:
  /// deps is copied; events receives the peers' "events" channels and
  /// publishes for the control services (a set of its own when null).
  Router(Deps deps, std::shared_ptr<Events> events);

  /// Registers the handler of an exact label, replacing an earlier one of
  /// the same label. Thread-safe; channels routed afterwards see it.
  void Handle(std::string label, ChannelHandler handler);

  /// Registers the handler of every label that starts with prefix (or is
  /// the prefix itself), replacing an earlier one of the same prefix.
  /// Thread-safe; channels routed afterwards see it.
  void HandlePrefix(std::string prefix, ChannelHandler handler);

  /// Hands the channel to the service of its label. `opener` opens further
  /// channels to the same client (the peer session or local connection);
  /// `log` is that session's logger and goes to the service.
  void serveChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log);

  /// serveChannel as a function for the peer manager and the local socket;
  /// it keeps the router alive.
  LocalRouter Func();

  /// Replaces the automations service; control channels made afterwards
  /// get the new one. The daemon calls it once its automations engine exists.
  void SetAutomations(std::shared_ptr<AutomationsService> automations);

  /// The control service's handler: every "ctl" channel gets a control
  /// object over the router's services; with the computer sync (held
  /// weakly) as its sync service and git-watch callback while it exists.
  ChannelHandler CtlHandler(std::weak_ptr<gitsync::SyncService> sync);

  /// The TCP forwarder's handler for "fwd-" channels: a forward runs only
  /// when both the forward settings and the forward switch allow it, and
  /// never to the MCP proxy's port.
  ChannelHandler ForwardHandler();

  /// The exec service's handler for "exec-" channels.
  ChannelHandler ExecHandler();

  /// Starts the MCP credential proxy over the vault the first time it is
  /// asked, once for the router's life however many channels ask at once
  /// (the others wait for that start). A failed start is logged as "mcp
  /// injecting proxy failed to start" and not tried again. Returns the
  /// running proxy's access, or empty fields.
  MCPProxyAccess ensureMCPProxy(const std::string& vault_path);

  /// ExecExtraEnv of the router's services and the scripts, with the
  /// router's MCP proxy.
  std::vector<std::string> ExecExtraEnv(const ToolScripts& scripts = {});

  /// The callback, started on a task of its own, that learns of every chat
  /// an exec channel starts in a folder; none while unset.
  void SetAppChatHook(std::function<void(const std::string& folder)> hook);

 private:
  struct MCPProxyState;

  Deps snapshot();
  void serveExec(DataChannelPtr ch, base::Logger log);
  /// An exec channel started a chat in the folder: the project is prepared
  /// for the turn, the app-chat hook told, and a repository's main working
  /// tree set up for the coding assistants in the background.
  void chatStarted(const std::string& folder, const base::Logger& log);

  const std::shared_ptr<Events> events_;
  /// Shared with the forwards' reserved ports, which may outlive the router.
  const std::shared_ptr<MCPProxyState> mcp_;
  std::mutex mu_;  // guards deps_.Automations, appChat_ and the registrations
  Deps deps_;
  std::function<void(const std::string&)> appChat_;
  std::map<std::string, ChannelHandler, std::less<>> exact_;
  /// Longest first, so the first match is the longest.
  std::vector<std::pair<std::string, ChannelHandler>> prefixes_;
};

std::shared_ptr<Router> NewRouter(Deps deps, std::shared_ptr<Events> events);

/// Runs the twelve locators (each warns through log when its script is missing).
ToolScripts LocateToolScripts(const base::Logger& log);

/// The extra environment of the processes of an exec channel, "KEY=value"
/// entries in this order: the agent's child-process environment (toolchain
/// folders, QUENLOR_AGENT), the tool scripts that were found (QUENLOR_VERIFY,
/// QUENLOR_TASKS, QUENLOR_SECCHECK, QUENLOR_DOCS, QUENLOR_MEMORY,
/// QUENLOR_SKILLS, QUENLOR_SCAFFOLD, QUENLOR_BG), QUENLOR_ALERT (this
/// program, when the system reports its path), QUENLOR_DRIVE_AND_RECORD, and,
/// only when deps.NotifySocket is set, with D its folder:
/// QUENLOR_NOTIFY_SOCKET, QUENLOR_MCP_MANIFEST_PATH
/// (D/mcp-public-manifest.json, written afresh from
/// D/integrations-credentials.json; left out, with a warning "mcp public
/// manifest write failed", when the write fails), QUENLOR_MCP_PROXY_URL and
/// QUENLOR_MCP_PROXY_TOKEN (from start_proxy over that vault, when given
/// and the proxy runs), QUENLOR_MCP_TRUST_PATH (D/mcp-trusted.json),
/// QUENLOR_GLOBAL_MCP_PATH (D/mcp.json), QUENLOR_USER_STORE (D/user-store),
/// QUENLOR_HOME_STYLE_PATH (D/home-style.json) and
/// QUENLOR_AUTOSYNC_STATUS_PATH (D/autosync-status.json).
///
/// The guide entries of the project kinds come with the service that makes them.
std::vector<std::string> ExecExtraEnv(const Deps& deps, const ToolScripts& scripts = {},
                                      const MCPProxyStarter& start_proxy = {});

/// The folder an exec channel's program runs in for a requested folder: the
/// files root service locates it (its refusal is returned unchanged), and it
/// must be an existing folder, else "the folder <want> doesn't exist on this
/// computer".
base::Result<std::string> ResolveExecDir(files::Service& files, const std::string& want);

}  // namespace quenlor::peer
