// The daemon's terminal-workspace tool: one watcher of herdr's and
// herdr-core's sessions, the mirror of the agent's own terminals with its
// setting, and the alerts, made once per run over the terminal manager, the
// events, the push sender and the desk chats; the watcher's and the
// mirror's tasks run under the daemon's stop.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::herdr {
class Alerts;
class Mirror;
class MirrorSetting;
class Watcher;
}  // namespace quenlor::herdr

namespace quenlor::cmd {

struct Services;

/// The parts, ended in the reverse order of their fields: the terminal
/// manager's list hook is taken back, the mirror's and then the watcher's
/// tasks (which the stop has ended) are joined, the alerts cancel what
/// still waits.
struct HerdrParts {
  std::shared_ptr<herdr::Watcher> watcher;
  std::shared_ptr<herdr::MirrorSetting> mirrorSetting;
  std::shared_ptr<herdr::Mirror> mirror;
  std::shared_ptr<herdr::Alerts> alerts;
  JoinedThread watching;
  JoinedThread mirroring;
  OnExit unhook;
};

/// Makes the parts from d (its terminals, events, push sender, desk chats
/// and logger, all made before) and starts the watcher's and the mirror's
/// Run under stop. The watcher's changes go out as "terminalStatus" events
/// and on to the alerts; the terminal manager's list changes wake the
/// mirror; a desk chat's workspace and the mirror's own are not listed.
HerdrParts openHerdr(const core::Config& cfg, const Services& d, const base::Stop& stop);

}  // namespace quenlor::cmd
