#include "agent/cmd/quenlor/herdr_setup.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/cmd/quenlor/services.h"
#include "agent/cmd/quenlor/termname.h"
#include "agent/internal/core/config.h"
#include "agent/internal/ctl/ctl_desk_chats.h"
#include "agent/internal/herdr/herdr.h"
#include "agent/internal/notify/notify.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::cmd {

namespace {

constexpr std::string_view kHerdrPrefix = "herdr.";

// The agent's own terminals as the mirror shows them: every terminal that
// is neither a task's nor a view of the tool's own panes, in the manager's
// order.
std::vector<herdr::MirrorTerminal> ownTerminals(term::Manager& terminals) {
  std::vector<herdr::MirrorTerminal> out;
  for (const v1::TerminalSessionInfo& info : terminals.List()) {
    if (info.task() || info.session_id().starts_with(kHerdrPrefix)) continue;
    out.push_back({info.session_id(), terminalName(info), info.cwd()});
  }
  return out;
}

// Whether a client has the terminal with that session id open.
bool viewedIn(term::Manager& terminals, const std::string& id) {
  for (const v1::TerminalSessionInfo& info : terminals.List()) {
    if (info.session_id() == id && info.attached()) return true;
  }
  return false;
}

}  // namespace

HerdrParts openHerdr(const core::Config& cfg, const Services& d, const base::Stop& stop) {
  HerdrParts p;
  base::Logger log = d.log.Component("herdr");
  std::weak_ptr<term::Manager> terms = d.terminals.get();
  std::weak_ptr<peer::Events> events = d.events;
  // The alerts are made after the watcher they look agents up in; the
  // change callback reaches them through this slot.
  auto alertsSlot = std::make_shared<std::weak_ptr<herdr::Alerts>>();

  herdr::WatcherOptions wo;
  wo.Dir = herdr::ConfigDir();
  wo.Log = log;
  wo.OnChange = [events, alertsSlot](const std::string& id, const std::string& status) {
    if (auto ev = events.lock()) ev->Publish("terminalStatus", {{"sessionId", id}, {"status", status}});
    if (auto a = alertsSlot->lock()) a->Changed(id, status);
  };
  p.watcher = std::make_shared<herdr::Watcher>(std::move(wo));
  p.watcher->WatchCore(herdr::CoreStateDir(), herdr::CoreRuntimeDirs());
  auto viewed = [terms](const std::string& id) {
    auto t = terms.lock();
    return t && viewedIn(*t, id);
  };
  p.watcher->SetViewed(viewed);

  p.mirrorSetting = std::make_shared<herdr::MirrorSetting>(base::DirName(cfg.Path()));
  herdr::MirrorOptions mo;
  mo.W = p.watcher;
  mo.Log = log;
  mo.Enabled = [setting = p.mirrorSetting] { return setting->On(); };
  mo.Terminals = [terms] {
    auto t = terms.lock();
    return t ? ownTerminals(*t) : std::vector<herdr::MirrorTerminal>{};
  };
  mo.Command = [command = mirrorCommand(cfg.Path())](const std::string& id) { return command(id); };
  mo.CoreArgv = [program = mirrorExe(), config = cfg.Path()](const std::string& id) {
    return mirrorArgs(program, config, id);
  };
  p.mirror = std::make_shared<herdr::Mirror>(std::move(mo));

  std::weak_ptr<herdr::Mirror> mirror = p.mirror;
  p.watcher->Hide([mirror, desk = d.deskChats](const std::string& socket, const std::string& id) {
    if (auto m = mirror.lock(); m && m->HidesWorkspace(socket, id)) return true;
    return desk && desk->IsDeskWorkspace(socket, id);
  });

  herdr::AlertsOptions ao;
  ao.W = p.watcher;
  ao.Shown = viewed;
  ao.Send = [push = d.push, log](const herdr::Agent& a, const std::string& title, const std::string& body) {
    notify::Notification n;
    n.Title = title;
    n.Body = body;
    n.TerminalSessionID = a.ID;
    n.DedupeKey = "herdr:" + a.ID;
    if (auto st = push(n); !st) log.Warn("herdr notification dropped", {{"err", st.error()}});
  };
  ao.Hold = herdr::Duration(2000);
  p.alerts = std::make_shared<herdr::Alerts>(std::move(ao));
  *alertsSlot = p.alerts;

  if (auto t = d.terminals.get()) {
    t->SetListHook([mirror] {
      if (auto m = mirror.lock()) m->Changed();
    });
    p.unhook = OnExit([terms] {
      if (auto t = terms.lock()) t->SetListHook(nullptr);
    });
  }
  p.watching = std::thread([w = p.watcher, stop] {
    base::SetThreadName("herdr-watch");
    telemetry::Recover("herdr.watch", [&] { w->Run(stop); });
  });
  p.mirroring = std::thread([m = p.mirror, stop] {
    base::SetThreadName("herdr-mirror");
    telemetry::Recover("herdr.mirror", [&] { m->Run(stop); });
  });
  return p;
}

}  // namespace quenlor::cmd
