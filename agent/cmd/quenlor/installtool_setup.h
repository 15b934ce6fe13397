// The daemon's install tool: built once over the agent's phones, emulators
// and terminals, and served on the local control pipe as the "install" tool.
#pragma once

#include <memory>

#include "agent/internal/core/config.h"
#include "agent/internal/installtool/installtool.h"
#include "agent/internal/notify/notify.h"
#include "pkg/base/log.h"

namespace quenlor::devices {
class Manager;
}
namespace quenlor::term {
class Manager;
}

namespace quenlor::cmd {

/// The install tool of this daemon, whose jobs run the daemon's task
/// scripts; a manager that is absent (its feature is off) is absent in the
/// tool too.
std::shared_ptr<installtool::Tool> makeInstallTool(const core::Config& cfg, std::shared_ptr<devices::Manager> phones,
                                                   std::shared_ptr<emulator::Manager> emulators,
                                                   std::shared_ptr<term::Manager> terminals,
                                                   std::shared_ptr<const tasks::Tasks> taskScripts);

/// The pipe's handler: decodes the arguments ("bad args: ..."), logs the
/// call and runs the tool.
notify::ToolHandler installToolHandler(std::shared_ptr<installtool::Tool> tool, base::Logger log);

}  // namespace quenlor::cmd
