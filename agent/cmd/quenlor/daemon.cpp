#include "agent/cmd/quenlor/daemon.h"

#include <CLI/CLI.hpp>
#include <google/protobuf/stubs/logging.h>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/commands.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/internal/peer/ctl_term_service.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/local.h"
#include "agent/internal/term/manager.h"
#include "agent/internal/telemetry/loghook.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/file.h"
#include "pkg/identity/identity.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {

using namespace std::chrono_literals;

namespace {

// How the agent runs: under the desktop application, on a managed cloud
// computer, or on its own. Each switch compares the whole value.
bool desktopIPC() {
  std::string v = base::Getenv("QUENLOR_DESKTOP_IPC");
  return v == "1" || v == "2";
}
bool managed() { return base::Getenv("QUENLOR_MANAGED") == "1"; }

// The protocol library reports undecodable input (a client's string with
// invalid UTF-8) on its own; such input is handled and answered by us, so its
// lines go to the debug log instead of raw standard error.
void protobufLog(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  base::DefaultLogger().Debug("protobuf", {{"level", static_cast<int>(level)}, {"msg", message}});
}

}  // namespace

std::string agentHost() {
  if (desktopIPC()) return "desktop";
  if (managed()) return "cloud";
  return "headless";
}

base::Status runDaemon(const base::Stop& stop) {
  // Start-up, in order. Each service is created once, here, and handed what
  // it needs; later steps may read what earlier ones made, never the reverse.

  // The chat-turn markers belong to processes of a chat, not to the daemon.
  for (const char* name : turnEnv) unsetenv(name);

  auto cfg = loadConfig();
  if (!cfg) return base::Fail(cfg.error());

  if (cfg->DeviceToken.empty() && G().waitLogin) {
    std::cerr << "quenlor: not signed in yet; waiting for `quenlor login`" << std::endl;
    while (cfg->DeviceToken.empty()) {
      if (stop.WaitFor(3s)) return base::Ok();
      cfg = loadConfig();
      if (!cfg) return base::Fail(cfg.error());
    }
  }

  if (cfg->DeviceToken.empty()) return base::Fail("this PC is not connected yet; run `quenlor login` first");

  auto id = identity::LoadOrCreate(cfg->IdentityPath());
  if (!id) return base::Fail(id.error());

  // Logging: standard error in the text form, at the configured level; the
  // uploader's own records go there directly.
  auto stderrHandler = std::make_shared<base::TextHandler>(2, parseLogLevel(cfg->LogLevel));
  base::Logger telemetryLog = base::Logger(stderrHandler).Component("telemetry");

  telemetry::Options topts;
  topts.dir = base::JoinPath(cfg->Dir(), "telemetry");
  topts.api_url = cfg->APIURL;
  topts.device_token = cfg->DeviceToken;
  topts.version = G().version;
  topts.log = telemetryLog;
  std::shared_ptr<telemetry::Uploader> uploader = telemetry::Start(std::move(topts));
  auto uploaderDone = std::make_shared<std::atomic<bool>>(false);
  std::thread uploaderTask([uploader, stop, uploaderDone] {
    uploader->Run(stop);
    *uploaderDone = true;
  });

  // Every later logger passes its records through the telemetry hook.
  base::Logger log(telemetry::NewHandler(stderrHandler));
  base::SetDefaultLogger(log);
  google::protobuf::SetLogHandler(protobufLog);

  // What the peer layer is handed: the services that exist, and the settings.
  peer::Deps deps;
  deps.Identity = *id;
  deps.Features = cfg->Features;
  deps.NotifySocket = cfg->SocketPath();
  deps.ConfigPath = cfg->Path();
  deps.APIURL = cfg->APIURL;
  deps.DeviceToken = cfg->DeviceToken;
  deps.Version = G().version;
  deps.DeviceID = cfg->DeviceID;
  deps.Push = [push = log.Component("notify")](std::string_view title, std::string_view, std::string_view,
                                                std::string_view) {
    push.Info("push has no phone connection yet", {{"title", title}});
  };
  deps.Log = log.Component("peer");

  // The terminal manager: the computer's pty terminals, shared by every
  // screen; its notifications go out through the push sender.
  term::Options termOpts;
  termOpts.start = term::Start;
  termOpts.scrollback = cfg->ScrollbackBytes < 1 ? core::kDefaultScrollbackBytes : cfg->ScrollbackBytes;
  termOpts.log = log.Component("term");
  termOpts.notify = [push = deps.Push](const std::string& title, const std::string& body,
                                       const std::string& sessionID) {
    push(title, body, "", "term:" + sessionID);
  };
  auto terminals = std::make_shared<term::Manager>(std::move(termOpts));
  deps.Term = std::make_shared<peer::ManagerTerminals>(terminals);

  // The local client socket: programs of this user on this computer.
  std::thread localClients([stop, dir = cfg->Dir(), deps, log = deps.Log] {
    if (auto st = peer::ServeLocal(stop, dir, deps, log); !st) {
      log.Warn("local client socket unavailable", {{"err", st.error()}});
    }
  });

  // The local control pipe, for the agent's own commands and the assistants' scripts.
  std::thread controlPipe = startControlPipe(*cfg, stop, localNotifyPush(log), log);

  const core::Features& on = cfg->Features;
  log.Info("quenlor agent starting", {{"version", G().version},
                                      {"api", cfg->APIURL},
                                      {"device_id", cfg->DeviceID},
                                      {"terminal", on.Terminal},
                                      {"files", on.Files},
                                      {"forward", on.Forward},
                                      {"emulator", on.Emulator},
                                      {"devices", on.Devices},
                                      {"git", on.Git},
                                      {"publish", on.Publish},
                                      {"integrations", on.Integrations}});

  telemetry::TrackStart(agentHost());

  // The main flow runs until the stop signal.
  stop.Wait();

  // Shutdown, in order.
  log.Info("quenlor agent stopped");
  uploader->Shutdown(5s);
  // A send still hanging after the limit is left behind; what it held is on disk.
  if (*uploaderDone) {
    uploaderTask.join();
  } else {
    uploaderTask.detach();
  }
  controlPipe.join();
  localClients.join();
  terminals->Close();
  return base::Ok();
}

void addRunCommand(CLI::App& root) {
  CLI::App* run = root.add_subcommand("run", "Run the agent daemon");
  run->add_option("--api", G().apiOverride, "control plane base URL (overrides config)");
  run->add_flag("--allow-root", G().allowRoot, "allow running as root (not recommended)");
  run->add_flag("--wait-login", G().waitLogin,
                "if this PC isn't signed in yet, wait for `quenlor login` instead of exiting (for services)");
  run->add_option("--keep-awake", G().keepAwake,
                  "keep this machine from sleeping: always, working (only while busy) or off (default: config "
                  "keep_awake, else always for a headless install)");
  SetRun(run, [] { return runDaemon(G().stop); });
}

}  // namespace quenlor::cmd
