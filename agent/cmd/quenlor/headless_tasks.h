// The daemon's tasks for computers that run the agent without the desktop
// application: the keep-awake task and the updater of a headless install,
// or the updater of a managed cloud computer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/core/config.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::headless {
class KeepAwake;
}  // namespace quenlor::headless

namespace quenlor::cmd {

struct HeadlessTasks {
  std::thread awake;
  std::thread update;
  /// Joins the tasks that run (after the stop was raised).
  void Join();
};

/// Starts what applies: without the desktop application (desktop false)
/// and off a managed computer, the keep-awake task of awake, with the mode
/// of keepAwakeMode stored in it, and, on a supervised install, the
/// headless updater; on a managed computer the managed updater. busy gives
/// the busy reasons.
HeadlessTasks startHeadlessTasks(const core::Config& cfg, bool desktop, bool managed,
                                 std::function<std::vector<std::string>()> busy,
                                 std::shared_ptr<headless::KeepAwake> awake, const base::Stop& stop,
                                 const base::Logger& log);

}  // namespace quenlor::cmd
