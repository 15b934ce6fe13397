#include "agent/cmd/quenlor/installtool_setup.h"

#include "agent/internal/ctl/setup.h"
#include "agent/internal/term/manager.h"
#include "pkg/base/format.h"

namespace quenlor::cmd {

std::shared_ptr<installtool::Tool> makeInstallTool(const core::Config& cfg, std::shared_ptr<devices::Manager> phones,
                                                   std::shared_ptr<emulator::Manager> emulators,
                                                   std::shared_ptr<term::Manager> terminals,
                                                   std::shared_ptr<const tasks::Tasks> taskScripts) {
  installtool::Tool::Deps d;
  d.Devices = installtool::OverDevices(std::move(phones));
  d.Emulators = installtool::OverEmulators(std::move(emulators));
  d.Term = installtool::OverTerminals(std::move(terminals));
  d.Tasks = std::move(taskScripts);
  d.DeviceID = cfg.DeviceID;
  d.Setup = ctl::EmulatorSetup(cfg.SocketPath(), cfg.Path());
  return std::make_shared<installtool::Tool>(std::move(d));
}

notify::ToolHandler installToolHandler(std::shared_ptr<installtool::Tool> tool, base::Logger log) {
  return [tool = std::move(tool), log = std::move(log)](base::Stop stop, const std::string& cwd,
                                                        const std::string& args) -> base::Result<std::string> {
    auto a = installtool::DecodeArgs(args);
    if (!a) return base::Fail(base::Errorf("bad args: %w", a.error()));
    log.Info("install tool", {{"action", a->action}, {"device", a->device}, {"platform", a->platform}});
    return tool->Run(stop, cwd, *a);
  };
}

}  // namespace quenlor::cmd
