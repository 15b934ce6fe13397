#include "agent/cmd/quenlor/busy_tasks.h"

#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/app.h"
#include "agent/cmd/quenlor/daemon.h"
#include "agent/cmd/quenlor/emulators.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/core/config.h"
#include "agent/internal/desktopbusy/busy.h"
#include "agent/internal/desktopbusy/heartbeat.h"
#include "agent/internal/desktopipc/broker.h"
#include "agent/cmd/quenlor/services.h"
#include "agent/cmd/quenlor/storage.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/files/files.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/machine/machine.h"
#include "agent/internal/peer/session/manager.h"
#include "agent/internal/remote/jobs.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/term/manager.h"
#include "agent/internal/usagetime/usagetime.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::cmd {

namespace {

// The tick of the work-time tracker that "QUENLOR_WORKTIME_TICK" sets (a
// duration such as "100ms"; its report period is then 30 ticks, as 30
// seconds are to 15 minutes); zeros (the tracker's own periods) otherwise.
std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> workTimePeriods() {
  const std::string setting = base::Getenv("QUENLOR_WORKTIME_TICK");
  if (setting.empty()) return {};
  auto d = base::ParseDuration(setting);
  if (!d || *d <= std::chrono::nanoseconds::zero()) return {};
  return {*d, 30 * *d};
}

}  // namespace

std::shared_ptr<desktopbusy::DesktopBusy> makeBusy(const Services& d) {
  desktopbusy::Sources s;
  s.live_peers = [weak = std::weak_ptr<peer::Manager>(d.manager)]() -> size_t {
    auto m = weak.lock();
    return m ? m->LivePeerCount() : 0;
  };
  s.terminals = [terminals = d.terminals.get()] { return terminals->List(); };
  s.active_exec_sessions = [sessions = d.execSessions] { return static_cast<size_t>(sessions->ActiveCount()); };
  s.active_exec_dirs = [sessions = d.execSessions] { return sessions->ActiveDirs(); };
  s.active_deploys = [deployer = d.deployer] { return deployer->Active(); };
  s.active_deploy_dirs = [deployer = d.deployer] { return deployer->ActiveDirs(); };
  if (d.devices.emulators)
    s.emulator_running = [emulators = d.devices.emulators] { return EmulatorRunning(emulators); };
  s.setup_running = [steps = d.setupSteps] { return steps->Busy(); };
  s.remote_installing = [jobs = d.remoteJobs] { return jobs->Busy(); };
  return std::make_shared<desktopbusy::DesktopBusy>(std::move(s));
}


JoinedThread startWorkTime(const std::shared_ptr<files::Service>& filesRoot,
                           const std::shared_ptr<desktopbusy::DesktopBusy>& busy, const base::Stop& stop,
                           const base::Logger& log) {
  usagetime::Options opts;
  const std::string root = filesRoot ? filesRoot->Root() : std::string();
  opts.Root = [root] { return root; };
  opts.Host = agentHost();
  opts.Sources.push_back([busy, root] {
    std::vector<usagetime::Activity> out;
    for (desktopbusy::Activity& a : busy->WorkActivities(root)) out.push_back({std::move(a.Kind), std::move(a.Dir)});
    return out;
  });
  std::tie(opts.Tick, opts.Flush) = workTimePeriods();
  opts.log = log.Component("usagetime");
  return JoinedThread(std::thread([opts = std::move(opts), stop]() mutable {
    telemetry::Recover("usagetime", [&] { usagetime::Tracker(std::move(opts)).Run(stop); });
  }));
}

JoinedThread startBusyReporter(std::shared_ptr<desktopipc::Broker> broker,
                               std::shared_ptr<desktopbusy::DesktopBusy> busy, const base::Stop& stop) {
  if (!broker) return {};
  // "QUENLOR_BUSY_REPORT_EVERY" sets the period of the reports.
  std::chrono::milliseconds every = periodSetting(base::Getenv("QUENLOR_BUSY_REPORT_EVERY"));
  if (every.count() <= 0) every = desktopbusy::kReportEvery;
  return JoinedThread(std::thread([stop, broker, busy, every] {
    telemetry::Recover("desktop.busy", [&] {
      desktopbusy::RunReporter(
          stop, [&] { return busy->Reasons(); }, [&](const std::vector<std::string>& r) { broker->ReportBusy(r); },
          every);
    });
  }));
}

Heartbeat startHeartbeat(const core::Config& cfg, const std::shared_ptr<storagegc::GC>& storage,
                         std::shared_ptr<desktopbusy::DesktopBusy> busy, std::shared_ptr<automations::Engine> engine,
                         std::shared_ptr<cloudplan::Store> plan, const base::Stop& stop, const base::Logger& log) {
  Heartbeat h;
  if (engine) h.endWake = OnExit([engine] { engine->EndAutomationWake(); });
  if (!managed() || cfg.APIURL.empty() || cfg.DeviceToken.empty()) return h;
  // The collector's timers run only while something but the processor load keeps the computer busy.
  storage->SetActive([busy] { return busy->InUse(); });
  log.Info("managed cloud-desktop heartbeat enabled");
  desktopbusy::HeartbeatOptions hb;
  hb.api_url = cfg.APIURL;
  hb.device_token = cfg.DeviceToken;
  hb.reasons = [busy] { return busy->Reasons(); };
  hb.plan = std::move(plan);
  hb.log = log.Component("heartbeat");
  if (engine) {
    // The service lets the computer sleep and wakes it for the automations' next work.
    hb.automations.plan = [engine] {
      const automations::Time at = engine->NextWake(std::chrono::system_clock::now()).first;
      return desktopbusy::AutomationsPlan{.next_wake_at = at == automations::Time{} ? 0 : automations::UnixSec(at),
                                          .enabled = engine->EnabledCount()};
    };
    hb.automations.end_wake = [engine] { engine->EndAutomationWake(); };
    hb.automations.woke = [engine] { engine->AutomationWake(G().agentStarted); };
  }
  h.task = std::thread([stop, hb = std::move(hb)] {
    telemetry::Recover("desktop.heartbeat", [&] { desktopbusy::RunDesktopHeartbeat(stop, hb); });
  });
  return h;
}

}  // namespace quenlor::cmd
