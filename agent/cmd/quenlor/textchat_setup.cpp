#include "agent/cmd/quenlor/textchat_setup.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/cmd/quenlor/services.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/chats/exec_channels.h"
#include "agent/internal/chats/turns.h"
#include "agent/internal/core/config.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/notify/notify.h"
#include "agent/internal/textchat/textchat.h"

namespace quenlor::cmd {

namespace {

// The texted turn as the turn starter takes it, field by field.
chats::TextTurnSpec turnSpec(const textchat::TurnRequest& r) {
  chats::TextTurnSpec s;
  s.ChatID = r.ChatID;
  s.ChatTitle = r.ChatTitle;
  s.Project = r.Project;
  s.Cwd = r.Cwd;
  s.Provider = r.Provider;
  s.Resume = r.Resume;
  s.Message = r.Message;
  s.Channel = r.Channel;
  s.Relaunch = r.Relaunch;
  s.OnFinish = r.OnFinish;
  s.AssistantName = r.AssistantName;
  s.UserName = r.UserName;
  s.NewChat = r.NewChat;
  return s;
}

}  // namespace

std::shared_ptr<textchat::Service> openTextChat(const core::Config& cfg, const Services& d, const base::Stop& stop) {
  textchat::Deps deps;
  deps.Dir = cfg.Dir();
  deps.Roots = [files = d.filesRoot.get()] {
    return files ? std::vector<std::string>{files->Root()} : std::vector<std::string>{};
  };
  // The turns outlive the service (services.h), so it may hold them.
  if (d.turns) {
    deps.Start = [turns = d.turns.get()](const textchat::TurnRequest& r) {
      chats::TextTurnResult got = turns->StartTextTurn(turnSpec(r));
      return textchat::TurnStart{got.Started, got.Session, got.Busy, got.Reason};
    };
  }
  deps.Busy = [sessions = d.execSessions](const std::string& conversation) {
    return chats::ChatBusy(*sessions, conversation);
  };
  deps.Secrets = [dir = cfg.Dir()] { return integrations::SecretValues(dir, 8); };
  deps.Notify = [push = d.push, log = d.log.Component("textchat")](const std::string& title, const std::string& body) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    n.DedupeKey = "textchat:" + title;
    if (auto st = push(n); !st) log.Warn("text chat notification dropped", {{"err", st.error()}});
  };
  deps.Log = d.log;
  deps.Sessions = d.execSessions;
  std::shared_ptr<textchat::Service> texting = textchat::Service::New(std::move(deps));
  texting->EnableRelay({cfg.APIURL, [token = cfg.DeviceToken] { return token; }});
  texting->Start(stop);

  std::weak_ptr<textchat::Service> weak = texting;
  d.execSessions->SetChatStartHook([weak](const std::string& session, const std::string& folder) {
    if (auto t = weak.lock()) t->ChatStarted(session, folder);
  });
  if (d.execChannels) {
    d.execChannels->SetAppChatHook([weak](const std::string& folder) {
      if (auto t = weak.lock()) t->AppChatStarted(folder);
    });
  }
  if (d.turns) {
    d.turns->SetAutonomousHook(
        [weak](const std::string& folder, const std::string& resume, const std::string& session) {
          if (auto t = weak.lock()) t->AutonomousStarted(folder, resume, session);
        });
  }
  return texting;
}

void routeTexts(automations::Engine& engine, const std::shared_ptr<textchat::Service>& texting) {
  if (!texting) return;
  std::weak_ptr<textchat::Service> weak = texting;
  engine.SetTextHandler([weak](const std::string& payload) {
    if (auto t = weak.lock()) t->HandleRelayed(payload);
  });
  engine.SetTextOps([weak](std::string_view op, std::string_view body) -> base::Result<std::string> {
    auto t = weak.lock();
    if (!t) return base::Fail("texting isn't available on this computer");
    return t->Op(op, body);
  });
}

}  // namespace quenlor::cmd
