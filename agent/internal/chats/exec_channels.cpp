#include "agent/internal/chats/exec_channels.h"

#include <sys/stat.h>

#include <thread>
#include <utility>

#include "agent/internal/chats/projectagents.h"
#include "agent/internal/exec/serve.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/files/files.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/integrations/mcp.h"
#include "agent/internal/integrations/refresh.h"
#include "agent/internal/mcpproxy/mcpproxy.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"

namespace quenlor::chats {

struct ExecChannels::MCPProxyState {
  std::mutex mu;  // held through the one start, so concurrent askers wait for it
  bool tried = false;
  std::unique_ptr<mcpproxy::Server> server;

  std::vector<uint16_t> ports() {
    std::lock_guard lk(mu);
    if (!server) return {};
    return {server->Port()};
  }
};

namespace {

ExecDeps withLogger(ExecDeps deps) {
  if (!deps.Log.handler()) deps.Log = base::DefaultLogger();
  return deps;
}

}  // namespace

ExecChannels::ExecChannels(ExecDeps deps)
    : deps_(withLogger(std::move(deps))), mcp_(std::make_shared<MCPProxyState>()) {}

MCPProxyAccess ExecChannels::ensureMCPProxy(const std::string& vault_path) {
  std::lock_guard lk(mcp_->mu);
  if (!mcp_->tried) {
    mcp_->tried = true;
    auto started = mcpproxy::Server::Start(vault_path, deps_.Log);
    if (!started) {
      deps_.Log.Warn("mcp injecting proxy failed to start", {{"err", started.error().message()}});
    } else {
      mcp_->server = std::move(*started);
      deps_.Log.Info("mcp injecting proxy started", {{"base", mcp_->server->BaseURL()}});
    }
  }
  if (!mcp_->server) return {};
  return {mcp_->server->BaseURL(), mcp_->server->Token()};
}

std::vector<std::string> ExecChannels::MCPEnv() {
  return chats::MCPEnv(deps_, [this](const std::string& vault) { return ensureMCPProxy(vault); });
}

std::vector<std::string> ExecChannels::ExecExtraEnv(const ToolScripts& scripts) {
  return chats::ExecExtraEnv(deps_, scripts, [this](const std::string& vault) { return ensureMCPProxy(vault); });
}

std::function<std::vector<uint16_t>()> ExecChannels::ReservedPorts() const {
  return [mcp = mcp_] { return mcp->ports(); };
}

void ExecChannels::Serve(peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>, base::Logger log) {
  if (!ch) return;
  if (!log.handler()) log = deps_.Log;
  serveExec(std::move(ch), std::move(log));
}

void ExecChannels::serveExec(peer::DataChannelPtr ch, base::Logger log) {
  // Located afresh for every channel, so a script installed while the agent
  // runs is used by the next one.
  const ToolScripts scripts = LocateToolScripts(log);
  log.Info("exec channel opened", {{"claude_bridge", scripts.ClaudeBridge},
                                   {"pi_adapter", scripts.PiAdapter},
                                   {"pi_login", scripts.PiLogin},
                                   {"quenlor_verify", scripts.Verify},
                                   {"quenlor_tasks", scripts.Tasks},
                                   {"quenlor_seccheck", scripts.SecCheck},
                                   {"quenlor_docs", scripts.Docs},
                                   {"quenlor_memory", scripts.Memory},
                                   {"quenlor_skills", scripts.Skills},
                                   {"quenlor_scaffold", scripts.Scaffold},
                                   {"quenlor_bg", scripts.Bg},
                                   {"quenlor_drive_and_record", scripts.DriveAndRecord}});
  exec::Config cfg;
  cfg.ExtraEnv = ExecExtraEnv(scripts);
  cfg.Enabled = deps_.Features.Exec;  // set once at start, like the forward settings
  cfg.sessions = deps_.Sessions.get();
  cfg.BridgePath = scripts.ClaudeBridge;
  cfg.PiAdapterPath = scripts.PiAdapter;
  cfg.PiLoginPath = scripts.PiLogin;
  cfg.VerifyPath = scripts.Verify;
  cfg.SecCheckPath = scripts.SecCheck;
  cfg.ChatHistoryPath = SiblingIfExists(scripts.PiAdapter, "chat-history.mjs");
  cfg.Tasks = deps_.Tasks;
  // A requested folder is found through the files root and must exist (a
  // chat workspace the clean-up removed comes back first); without the
  // files service (or with its switch off) nothing is resolved and the
  // program runs in the agent's own folder.
  cfg.ResolveCwd = [files = deps_.Features.Files ? deps_.Files : nullptr,
                    ws = deps_.Workspaces](const std::string& want) -> base::Result<std::string> {
    if (want.empty() || !files) return std::string();
    PrepareWorkspace(ws.get(), *files, want);
    return ResolveExecDir(*files, want);
  };
  cfg.OnChatStart = [self = shared_from_this(), log](const std::string& folder) { self->chatStarted(folder, log); };
  cfg.BeforeSpawn = [self = shared_from_this(), log] { self->refreshTokens(log); };
  exec::Serve(std::move(ch), std::move(cfg), std::move(log));
}

void ExecChannels::refreshTokens(const base::Logger& log) {
  if (deps_.APIURL.empty() || deps_.NotifySocket.empty() || !deps_.Refresher) return;
  deps_.Refresher->RefreshAndLog(base::Stop(), base::DirName(deps_.NotifySocket), deps_.APIURL, deps_.DeviceToken, log);
}

void ExecChannels::SetAppChatHook(std::function<void(const std::string& folder)> hook) {
  std::lock_guard lk(mu_);
  appChat_ = std::move(hook);
}

void ExecChannels::chatStarted(const std::string& folder, const base::Logger& log) {
  if (auto prepared = framework::PrepareProject(folder, &log); !prepared)
    log.Warn("framework project prep failed", {{"dir", folder}, {"err", prepared.error()}});
  std::function<void(const std::string&)> app_chat;
  {
    std::lock_guard lk(mu_);
    app_chat = appChat_;
  }
  if (app_chat) {
    std::thread([app_chat, folder] {
      base::SetThreadName("chats.app");
      app_chat(folder);
    }).detach();
  }
  // A repository's main working tree only: a linked worktree's ".git" is a file.
  struct stat st {};
  if (deps_.ProjectAgents && ::stat(base::JoinPath(folder, ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    std::thread([agents = deps_.ProjectAgents, folder] {
      base::SetThreadName("chats.setup");
      agents->Setup(folder);
    }).detach();
}

base::Result<std::string> ResolveExecDir(files::Service& files, const std::string& want) {
  auto located = files.Locate(want);
  if (!located) return base::Fail(located.error());
  struct stat st {};
  if (::stat(located->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(base::Format("the folder %s doesn't exist on this computer", want));
  return *located;
}

void PrepareWorkspace(workspaces::Service* workspaces, files::Service& files, const std::string& want) {
  if (!workspaces) return;
  auto abs = files.Locate(want);
  if (!abs) return;
  workspaces->Restore(*abs);
  workspaces->Touch(*abs);
}

std::vector<std::string> MCPEnv(const ExecDeps& deps, const MCPProxyStarter& start_proxy) {
  std::vector<std::string> env;
  if (deps.NotifySocket.empty()) return env;
  const std::string dir = base::DirName(deps.NotifySocket);
  const std::string vault = base::JoinPath(dir, "integrations-credentials.json");
  const std::string manifest = base::JoinPath(dir, "mcp-public-manifest.json");
  if (auto st = integrations::WritePublicManifest(vault, manifest)) {
    env.push_back("QUENLOR_MCP_MANIFEST_PATH=" + manifest);
  } else {
    deps.Log.Warn("mcp public manifest write failed", {{"err", st.error().message()}});
  }
  if (start_proxy) {
    if (auto proxy = start_proxy(vault); !proxy.url.empty()) {
      env.push_back("QUENLOR_MCP_PROXY_URL=" + proxy.url);
      env.push_back(std::string(mcpproxy::kTokenEnv) + "=" + proxy.token);
    }
  }
  env.push_back("QUENLOR_MCP_TRUST_PATH=" + base::JoinPath(dir, "mcp-trusted.json"));
  env.push_back("QUENLOR_GLOBAL_MCP_PATH=" + base::JoinPath(dir, "mcp.json"));
  return env;
}

std::vector<std::string> ExecExtraEnv(const ExecDeps& deps, const ToolScripts& scripts,
                                      const MCPProxyStarter& start_proxy) {
  std::vector<std::string> env = exec::ToolchainEnv();
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) env.push_back(std::string(key) + "=" + value);
  };
  add("QUENLOR_VERIFY", scripts.Verify);
  add("QUENLOR_TASKS", scripts.Tasks);
  add("QUENLOR_SECCHECK", scripts.SecCheck);
  add("QUENLOR_DOCS", scripts.Docs);
  add("QUENLOR_MEMORY", scripts.Memory);
  add("QUENLOR_SKILLS", scripts.Skills);
  add("QUENLOR_SCAFFOLD", scripts.Scaffold);
  add("QUENLOR_BG", scripts.Bg);
  if (auto exe = base::ExecutablePath(); exe && !exe->empty()) env.push_back("QUENLOR_ALERT=" + *exe);
  add("QUENLOR_DRIVE_AND_RECORD", scripts.DriveAndRecord);
  if (deps.Guides) {
    for (auto& kv : deps.Guides->Env()) env.push_back(std::move(kv));
  }
  if (!deps.NotifySocket.empty()) {
    const std::string dir = base::DirName(deps.NotifySocket);
    env.push_back("QUENLOR_NOTIFY_SOCKET=" + deps.NotifySocket);
    for (auto& kv : MCPEnv(deps, start_proxy)) env.push_back(std::move(kv));
    env.push_back("QUENLOR_USER_STORE=" + base::JoinPath(dir, "user-store"));
    env.push_back("QUENLOR_HOME_STYLE_PATH=" + base::JoinPath(dir, "home-style.json"));
    env.push_back("QUENLOR_AUTOSYNC_STATUS_PATH=" + base::JoinPath(dir, "autosync-status.json"));
  }
  return env;
}

}  // namespace quenlor::chats
