// What keeps the computer busy, as the daemon asks it and reports it: the
// busy sources over the daemon's services, the work-time tracker, the busy
// reporter to the desktop application, and the heartbeat of a managed
// cloud computer, which opens the automations' wake windows.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "agent/cmd/quenlor/holders.h"
#include "agent/internal/cloudplan/cloudplan.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::automations {
class Engine;
}
namespace quenlor::core {
class Config;
}
namespace quenlor::desktopbusy {
class DesktopBusy;
}
namespace quenlor::desktopipc {
class Broker;
}
namespace quenlor::emulator {
class Manager;
}
namespace quenlor::files {
class Service;
}
namespace quenlor::peer {
class Manager;
}
namespace quenlor::storagegc {
class GC;
}
namespace quenlor::term {
class Manager;
}

namespace quenlor::cmd {

struct Services;

/// What keeps the computer busy, asked afresh at every question: the live
/// peer sessions (manager held weakly), the terminals, exec's background
/// sessions, the website deploys, a running emulator (emulators may be
/// null), a computer set-up step and an install on another computer.
std::shared_ptr<desktopbusy::DesktopBusy> makeBusy(const Services& d);

/// The work-time tracker for the life of the daemon ("usagetime"): what the
/// busy sources see going on, by project of the files root (may be null).
/// Its last report goes into the uploader's final send.
JoinedThread startWorkTime(const std::shared_ptr<files::Service>& filesRoot,
                           const std::shared_ptr<desktopbusy::DesktopBusy>& busy, const base::Stop& stop,
                           const base::Logger& log);

/// With the desktop application (broker not null): the busy reasons
/// reported to it, which holds its own updates back while the agent is
/// busy ("desktop.busy"). Nothing otherwise.
JoinedThread startBusyReporter(std::shared_ptr<desktopipc::Broker> broker,
                               std::shared_ptr<desktopbusy::DesktopBusy> busy, const base::Stop& stop);

/// The heartbeat of a managed cloud computer, and the automations' wake
/// window it opens: the window is closed once the heartbeat has ended.
struct Heartbeat {
  OnExit endWake;     ///< EndAutomationWake of the engine, when there is one
  JoinedThread task;  ///< "desktop.heartbeat"
};

/// On a managed computer with an API address and a device token: the
/// collector's timers run only while something but the processor load
/// keeps the computer busy, "managed cloud-desktop heartbeat enabled" is
/// logged and the heartbeat tells the service when the computer is busy;
/// with an engine, the service lets the computer sleep and wakes it for the
/// automations' next work. engine may be null.
Heartbeat startHeartbeat(const core::Config& cfg, const std::shared_ptr<storagegc::GC>& storage,
                         std::shared_ptr<desktopbusy::DesktopBusy> busy, std::shared_ptr<automations::Engine> engine,
                         std::shared_ptr<cloudplan::Store> plan, const base::Stop& stop, const base::Logger& log);

}  // namespace quenlor::cmd
