// The daemon's housekeeping: the sweeper of programs that chats left
// running, the sharing of installs on a managed computer, and the tasks
// that run the storage collector, the sweeper and the sharing passes for
// the agent's life.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::emulator {
class Manager;
}
namespace quenlor::pkgshare {
class Sharer;
}
namespace quenlor::storagegc {
class GC;
}
namespace quenlor::strays {
class Sweeper;
}
namespace quenlor::warmrun {
class Manager;
}

namespace quenlor::cmd {

/// The sweeper of programs that chats left running, its state in the
/// configuration folder; the background jobs and the emulators the manager
/// started (emulators may be null) are never its to close.
std::shared_ptr<strays::Sweeper> makeSweeper(const core::Config& cfg,
                                             const std::shared_ptr<emulator::Manager>& emulators,
                                             const base::Logger& log);

/// The housekeeping loops, each ending on the daemon's stop.
struct Housekeeping {
  JoinedThread share;  ///< none without a sharer
  JoinedThread sweeper;
  JoinedThread storage;
};

/// Runs the collector ("storagegc.Run") and the sweeper ("strays.Run") and,
/// with a sharer, a sharing pass every five minutes while the collector
/// says the computer is active ("pkgshare.Run"), each under its fault guard.
Housekeeping startHousekeeping(std::shared_ptr<storagegc::GC> storage, std::shared_ptr<strays::Sweeper> sweeper,
                               std::shared_ptr<pkgshare::Sharer> sharer, const base::Stop& stop);

}  // namespace quenlor::cmd
