#include "agent/cmd/quenlor/automations_setup.h"

#include <utility>

#include "agent/internal/chats/turns.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/exec/env.h"
#include "agent/internal/exec/toolchain.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/events.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::cmd {

namespace {

class TurnStarter final : public automations::TriggeredTurnStarter {
 public:
  explicit TurnStarter(std::shared_ptr<chats::Turns> turns) : turns_(std::move(turns)) {}

  automations::TurnResult StartTriggeredTurn(automations::TurnSpec spec) override {
    automations::TurnResult out;
    if (!turns_) {
      out.Reason = "AI runs unavailable";
      return out;
    }
    chats::TriggeredTurnSpec s;
    s.AutomationID = spec.AutomationID;
    s.ChatID = spec.ChatID;
    s.ChatTitle = spec.ChatTitle;
    s.Cwd = spec.Cwd;
    s.Provider = spec.Provider;
    s.Resume = spec.Resume;
    s.Message = spec.Message;
    s.Model = spec.Model;
    s.PermissionMode = spec.Perms.Mode;
    s.AllowedTools = spec.Perms.AllowedTools;
    s.HostingAutoApprove = spec.Perms.HostingAutoApprove;
    s.Helpers = static_cast<int>(spec.Helpers);
    s.OnFinish = std::move(spec.OnFinish);
    chats::TriggeredTurnResult r = turns_->StartTriggeredTurn(std::move(s));
    out.Started = r.Started;
    out.Session = r.Session;
    out.Busy = r.Busy;
    out.Reason = r.Reason;
    out.WorktreePath = r.WorktreePath;
    out.Branch = r.Branch;
    return out;
  }

 private:
  std::shared_ptr<chats::Turns> turns_;
};

class EngineService final : public ctl::AutomationsService {
 public:
  explicit EngineService(std::shared_ptr<automations::Engine> engine) : engine_(std::move(engine)) {}
  base::Result<std::string> Call(std::string_view op, std::string_view args) override {
    return engine_->Call(op, args);
  }

 private:
  std::shared_ptr<automations::Engine> engine_;
};

}  // namespace

std::function<base::Status(const automations::Alert&)> automationsNotifier(PushSender push) {
  return [push = std::move(push)](const automations::Alert& a) {
    notify::Notification n;
    n.Kind = "alert";
    n.Title = a.Title;
    n.Body = a.Body;
    n.Level = a.Level;
    n.Link = a.Link;
    n.Source = a.Source;
    n.AutomationID = a.AutomationID;
    n.EventID = a.EventID;
    n.DedupeKey = a.DedupeKey;
    return push(n);
  };
}

std::shared_ptr<automations::TriggeredTurnStarter> automationsStarter(std::shared_ptr<chats::Turns> turns) {
  return std::make_shared<TurnStarter>(std::move(turns));
}

std::function<void(const v1::AutomationRoutes&)> automationsRouteSender(std::shared_ptr<peer::Sender> signal,
                                                                         base::Logger log) {
  return [signal = std::move(signal), log = std::move(log)](const v1::AutomationRoutes& routes) {
    v1::Envelope env;
    *env.mutable_automation_routes() = routes;
    if (auto st = signal->Send(env); !st) log.Warn("automation routes not sent", {{"err", st.error()}});
  };
}

std::function<void(const std::vector<std::string>&)> automationsAcker(std::shared_ptr<peer::Sender> signal,
                                                                      base::Logger log) {
  return [signal = std::move(signal), log = std::move(log)](const std::vector<std::string>& ids) {
    v1::Envelope env;
    for (const auto& id : ids) env.mutable_inbound_ack()->add_event_ids(id);
    if (auto st = signal->Send(env); !st) log.Warn("inbound ack not sent", {{"err", st.error()}});
  };
}

std::shared_ptr<automations::Engine> startAutomations(const std::string& config_dir, PushSender push,
                                                      std::shared_ptr<peer::Events> events,
                                                      std::shared_ptr<chats::Turns> turns,
                                                      std::shared_ptr<peer::Sender> signal, const base::Stop& stop,
                                                      const base::Logger& log) {
  automations::Deps deps;
  deps.Dir = config_dir;
  // The approval key stays out of the configuration folder, which the
  // assistants' tools are pointed at; the state folder is this user's alone.
  if (auto state = base::UserStateDir()) deps.KeyDir = base::JoinPath(*state, "quenlor");
  else log.Warn("no state folder for the automations' approval key", {{"err", state.error()}});
  deps.Notify = automationsNotifier(std::move(push));
  deps.Starter = automationsStarter(std::move(turns));
  deps.CommandEnv = [] { return exec::MergeEnv(exec::Environ(), exec::ToolchainEnv()); };
  // Named secrets come from the integrations vault, whether or not that
  // feature is on: the vault's file is read afresh at each lookup.
  deps.Secret = [config_dir](const std::string& name) { return integrations::ReadSecret(config_dir, name); };
  deps.IMAPScript = automations::Engine::IMAPScriptPath(log);
  deps.Changed = [weak = std::weak_ptr<peer::Events>(events)] {
    if (auto e = weak.lock()) e->Publish("automations", nlohmann::ordered_json::object());
  };
  if (signal) {
    deps.SendRoutes = automationsRouteSender(signal, log.Component("automations"));
    deps.Ack = automationsAcker(signal, log.Component("automations"));
  }
  deps.Log = log;
  if (deps.KeyDir.empty()) {
    log.Error("automations disabled: no state folder for their approval key");
    return nullptr;
  }
  auto engine = automations::Engine::New(std::move(deps));
  if (!engine) {
    log.Error("automations disabled: store unavailable", {{"err", engine.error()}});
    return nullptr;
  }
  (*engine)->Start(stop);
  return *engine;
}

std::shared_ptr<ctl::AutomationsService> automationsService(std::shared_ptr<automations::Engine> engine) {
  return std::make_shared<EngineService>(std::move(engine));
}

}  // namespace quenlor::cmd
