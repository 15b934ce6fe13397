#include "agent/internal/peer/router.h"

#include <utility>

#include "agent/internal/exec/toolchain.h"
#include "agent/internal/forward/forward.h"
#include "agent/internal/integrations/mcp.h"
#include "agent/internal/mcpproxy/mcpproxy.h"
#include "agent/internal/peer/ctl/ctl.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::peer {

struct Router::MCPProxyState {
  std::mutex mu;  // held through the one start, so concurrent askers wait for it
  bool tried = false;
  std::unique_ptr<mcpproxy::Server> server;

  std::vector<uint16_t> ports() {
    std::lock_guard lk(mu);
    if (!server) return {};
    return {server->Port()};
  }
};

Router::Router(Deps deps, std::shared_ptr<Events> events)
    : events_(events ? std::move(events) : std::make_shared<Events>(deps.Log)),
      mcp_(std::make_shared<MCPProxyState>()),
      deps_(std::move(deps)) {
  if (!deps_.Log.handler()) deps_.Log = base::DefaultLogger();
}

std::shared_ptr<Router> NewRouter(Deps deps, std::shared_ptr<Events> events) {
  return std::make_shared<Router>(std::move(deps), std::move(events));
}

void Router::SetAutomations(std::shared_ptr<AutomationsService> automations) {
  std::lock_guard lk(mu_);
  deps_.Automations = std::move(automations);
}

MCPProxyAccess Router::ensureMCPProxy(const std::string& vault_path) {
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

std::vector<std::string> Router::ExecExtraEnv() {
  return peer::ExecExtraEnv(snapshot(), [this](const std::string& vault) { return ensureMCPProxy(vault); });
}

Deps Router::snapshot() {
  std::lock_guard lk(mu_);
  return deps_;
}

LocalRouter Router::Func() {
  return [self = shared_from_this()](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log) {
    self->serveChannel(std::move(ch), std::move(opener), std::move(log));
  };
}

void Router::serveChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log) {
  if (!ch) return;
  if (!log.handler()) log = deps_.Log;
  const std::string label = ch->Label();

  if (label == "ctl") {
    ServeCtl(std::move(ch), snapshot(), std::move(opener), std::move(log), events_->Publisher());
    return;
  }
  if (base::HasPrefix(label, "gitsync-")) {
    // The git sync service answers sync requests from the user's other
    // computers; an agent without one closes the request, as it does when
    // the git feature is off.
    (void)ch->Close();
    return;
  }
  if (base::HasPrefix(label, "gitbundle-")) {
    // A bundle stream belongs to a running git sync; with no responder
    // registered under its id there is nothing to attach it to.
    (void)ch->Close();
    return;
  }
  if (base::HasPrefix(label, "fwd-")) {
    forward::Config cfg = deps_.Forward;
    cfg.Enabled = cfg.Enabled && deps_.Features.Forward;
    // The MCP proxy hands out credentials to whoever holds its secret; a
    // forward would carry a client's requests to it from outside.
    cfg.ReservedPorts = [mcp = mcp_, also = std::move(cfg.ReservedPorts)] {
      std::vector<uint16_t> ports = also ? also() : std::vector<uint16_t>{};
      for (uint16_t p : mcp->ports()) ports.push_back(p);
      return ports;
    };
    forward::Serve(std::move(ch), std::move(cfg), std::move(log));
    return;
  }
  if (base::HasPrefix(label, "exec-")) {
    // The exec service comes next; it gets the tool scripts, this
    // environment and the rest of its configuration here. Until then the
    // chat's environment is prepared (the MCP manifest and proxy) and the
    // channel refused.
    (void)ExecExtraEnv();
    log.Warn("command execution is not available on this agent; closing channel", {{"label", LogLabel(label)}});
    (void)ch->Close();
    return;
  }
  if (label == "events") {
    events_->addPeerEvents(ch);
    return;
  }
  log.Warn("unknown data channel label; closing", {{"label", LogLabel(label)}});
  (void)ch->Close();
}

std::vector<std::string> ExecExtraEnv(const Deps& deps, const MCPProxyStarter& start_proxy) {
  std::vector<std::string> env = exec::ToolchainEnv();
  // The tool scripts' variables (QUENLOR_VERIFY, QUENLOR_TASKS,
  // QUENLOR_SECCHECK, QUENLOR_DOCS, QUENLOR_MEMORY, QUENLOR_SKILLS,
  // QUENLOR_SCAFFOLD, QUENLOR_BG) go here once their locators exist.
  if (auto exe = base::ExecutablePath(); exe && !exe->empty()) env.push_back("QUENLOR_ALERT=" + *exe);
  // QUENLOR_DRIVE_AND_RECORD and the project kinds' guide entries go here.
  if (!deps.NotifySocket.empty()) {
    const std::string dir = base::DirName(deps.NotifySocket);
    env.push_back("QUENLOR_NOTIFY_SOCKET=" + deps.NotifySocket);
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
    env.push_back("QUENLOR_USER_STORE=" + base::JoinPath(dir, "user-store"));
    env.push_back("QUENLOR_HOME_STYLE_PATH=" + base::JoinPath(dir, "home-style.json"));
    env.push_back("QUENLOR_AUTOSYNC_STATUS_PATH=" + base::JoinPath(dir, "autosync-status.json"));
  }
  return env;
}

}  // namespace quenlor::peer
