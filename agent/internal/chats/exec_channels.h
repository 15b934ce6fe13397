// The agent's chats: the exec channel service through which a client runs
// programs and assistant chats on this computer, and what those chats need
// around them (the tool scripts, the assistants' set-up in the projects, the
// desk chats, the turns the agent starts by itself and their log). The daemon
// registers the service for "exec-" channels with the channel router; this
// package reaches the transport only through the channel types and never
// depends on the control service or the peer sessions.
//
// An exec channel: the tool scripts are located afresh (so a script
// installed while the agent runs is used by the next channel), the exec
// service runs the start it receives with the environment of ExecExtraEnv,
// in the folder the files root finds for it, and a chat that it starts
// prepares its project for the assistants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/chats/toolscripts.h"
#include "agent/internal/core/config.h"
#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::files {
class Service;  // the files root service (agent/internal/files/files.h)
}  // namespace quenlor::files
namespace quenlor::workspaces {
class Service;  // the chat workspaces service (agent/internal/workspaces/workspaces.h)
}  // namespace quenlor::workspaces
namespace quenlor::exec {
class Sessions;  // the exec session registry (agent/internal/exec/sessions.h)
}  // namespace quenlor::exec
namespace quenlor::integrations {
class Refresher;  // the token refresher (agent/internal/integrations/refresh.h)
}  // namespace quenlor::integrations
namespace quenlor::tasks {
class Tasks;  // the task scripts (agent/internal/tasks/tasks.h)
}  // namespace quenlor::tasks

namespace quenlor::chats {

class ProjectAgents;  // the coding assistants' project set-up (projectagents.h)

/// How the processes of an exec channel reach the MCP credential proxy:
/// its base URL and the secret its requests must carry. Both empty when the
/// proxy does not run.
struct MCPProxyAccess {
  std::string url;
  std::string token;
};

/// Makes sure the MCP proxy over the vault at the path runs.
using MCPProxyStarter = std::function<MCPProxyAccess(const std::string& vault_path)>;

/// What the exec channel service is given by the daemon.
struct ExecDeps {
  /// The switches: Exec lets programs run at all, Files lets a requested
  /// folder be found through the files root.
  core::Features Features;
  /// The files root service; absent when the files feature is off or its
  /// root could not be opened (programs then run in the agent's own folder).
  std::shared_ptr<files::Service> Files;
  /// The chat workspaces service: a requested chat workspace that the
  /// clean-up removed comes back, and its use is noted. Absent without git.
  std::shared_ptr<workspaces::Service> Workspaces;
  /// The task scripts that "@quenlor-task" starts run; without them such a
  /// start is refused.
  std::shared_ptr<const tasks::Tasks> Tasks;
  std::string NotifySocket;  ///< the local control pipe's socket; its folder is the configuration folder
  /// The service's address and the device token, for refreshing the vault's
  /// expiring tokens before a program starts; nothing is refreshed without
  /// the address or the socket.
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged
  /// The agent's token refresher; nothing is refreshed without it.
  std::shared_ptr<integrations::Refresher> Refresher;
  /// The guide documents the chats get (QUENLOR_GUIDE, QUENLOR_APP_GUIDE);
  /// none when absent.
  std::shared_ptr<const framework::Guides> Guides;
  /// The coding assistants' set-up that a chat start runs in its project;
  /// none is run when absent.
  std::shared_ptr<chats::ProjectAgents> ProjectAgents;
  base::Logger Log;  ///< the daemon's logger; the default logger when it has no handler
  /// Required: the exec session registry the channels' background sessions
  /// live in.
  std::shared_ptr<exec::Sessions> Sessions;
};

/// The exec channel service. Make it with std::make_shared (channels hold it
/// while they start). Thread-safe.
class ExecChannels : public std::enable_shared_from_this<ExecChannels> {
 public:
  explicit ExecChannels(ExecDeps deps);

  /// Serves an "exec-" channel; `log` is its session's logger. Only
  /// registers callbacks and starts tasks.
  void Serve(peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener, base::Logger log);

  /// Starts the MCP credential proxy over the vault the first time it is
  /// asked, once for the service's life however many channels ask at once
  /// (the others wait for that start). A failed start is logged as "mcp
  /// injecting proxy failed to start" and not tried again. Returns the
  /// running proxy's access, or empty fields.
  MCPProxyAccess ensureMCPProxy(const std::string& vault_path);

  /// MCPEnv of the service's record, with the service's MCP proxy: what a
  /// chat the agent starts itself needs to reach the user's MCP servers.
  std::vector<std::string> MCPEnv();

  /// ExecExtraEnv of the service's record and the scripts, with the
  /// service's MCP proxy.
  std::vector<std::string> ExecExtraEnv(const ToolScripts& scripts = {});

  /// The ports that no forward may reach: the MCP proxy's while it runs. The
  /// function may outlive the service.
  std::function<std::vector<uint16_t>()> ReservedPorts() const;

  /// The callback, started on a task of its own, that learns of every chat
  /// an exec channel starts in a folder; none while unset.
  void SetAppChatHook(std::function<void(const std::string& folder)> hook);

 private:
  struct MCPProxyState;

  void serveExec(peer::DataChannelPtr ch, base::Logger log);
  /// Refreshes the vault's expiring tokens (integrations::Refresher::RefreshAndLog), so
  /// that the new program and the MCP proxy present valid ones; logs how many
  /// were refreshed and which providers failed.
  void refreshTokens(const base::Logger& log);
  /// An exec channel started a chat in the folder: the project is prepared
  /// for the turn, the app-chat hook told, and a repository's main working
  /// tree set up for the coding assistants in the background.
  void chatStarted(const std::string& folder, const base::Logger& log);

  const ExecDeps deps_;
  /// Shared with the forwards' reserved ports, which may outlive the service.
  const std::shared_ptr<MCPProxyState> mcp_;
  std::mutex mu_;  // guards appChat_
  std::function<void(const std::string&)> appChat_;
};

/// The MCP entries of a chat's environment, in this order, only when
/// deps.NotifySocket is set, with D its folder: QUENLOR_MCP_MANIFEST_PATH
/// (D/mcp-public-manifest.json, written afresh from
/// D/integrations-credentials.json; left out, with a warning "mcp public
/// manifest write failed", when the write fails), QUENLOR_MCP_PROXY_URL and
/// QUENLOR_MCP_PROXY_TOKEN (from start_proxy over that vault, when given and
/// the proxy runs), QUENLOR_MCP_TRUST_PATH (D/mcp-trusted.json) and
/// QUENLOR_GLOBAL_MCP_PATH (D/mcp.json).
std::vector<std::string> MCPEnv(const ExecDeps& deps, const MCPProxyStarter& start_proxy = {});

/// The extra environment of the processes of an exec channel, "KEY=value"
/// entries in this order: the agent's child-process environment (toolchain
/// folders, QUENLOR_AGENT), the tool scripts that were found (QUENLOR_VERIFY,
/// QUENLOR_TASKS, QUENLOR_SECCHECK, QUENLOR_DOCS, QUENLOR_MEMORY,
/// QUENLOR_SKILLS, QUENLOR_SCAFFOLD, QUENLOR_BG), QUENLOR_ALERT (this
/// program, when the system reports its path), QUENLOR_DRIVE_AND_RECORD, the
/// entries of deps.Guides, and, only when deps.NotifySocket is set, with D
/// its folder:
/// QUENLOR_NOTIFY_SOCKET, the entries of MCPEnv, QUENLOR_USER_STORE (D/user-store),
/// QUENLOR_HOME_STYLE_PATH (D/home-style.json) and
/// QUENLOR_AUTOSYNC_STATUS_PATH (D/autosync-status.json).
///
/// The guide entries of the project kinds come with the service that makes them.
std::vector<std::string> ExecExtraEnv(const ExecDeps& deps, const ToolScripts& scripts = {},
                                      const MCPProxyStarter& start_proxy = {});

/// The folder an exec channel's program runs in for a requested folder: the
/// files root service locates it (its refusal is returned unchanged), and it
/// must be an existing folder, else "the folder <want> doesn't exist on this
/// computer".
base::Result<std::string> ResolveExecDir(files::Service& files, const std::string& want);

/// Before a program runs in a requested folder: a chat workspace there that
/// the clean-up removed is brought back, and the use of the workspace or
/// project is noted. Nothing without the workspaces service or when the
/// files root does not locate the folder.
void PrepareWorkspace(workspaces::Service* workspaces, files::Service& files, const std::string& want);

}  // namespace quenlor::chats
