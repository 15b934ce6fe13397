#include "agent/cmd/quenlor/pipe_tools.h"

#include <utility>

#include "agent/cmd/quenlor/installtool_setup.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/internal/desktopipc/broker.h"
#include "agent/internal/notify/notify.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/storagetool/storagetool.h"

namespace quenlor::cmd {

std::shared_ptr<Integrations> openIntegrations(const core::Config& cfg, bool enabled,
                                               std::shared_ptr<git::AuthStore> gitAuth, const base::Stop& stop,
                                               const base::Logger& log) {
  auto parts = std::make_shared<Integrations>(startIntegrations(cfg, enabled, std::move(gitAuth), stop, log));
  if (parts->tool) notify::SetIntegrationsHandler(integrationsHandler(parts->tool, log.Component("notify")));
  return parts;
}

void endIntegrations(Integrations& parts) {
  notify::SetIntegrationsHandler(nullptr);
  if (parts.refresher.joinable()) parts.refresher.join();
}

std::shared_ptr<desktopipc::Broker> openBroker(const base::Logger& log) {
  desktopipc::Options opts;
  opts.log = log.Component("desktopipc");
  return desktopipc::FromEnv(std::move(opts));
}

OnExit installTicketHandler(std::shared_ptr<desktopipc::Broker> broker, const base::Logger& log) {
  notify::SetTicketHandler(ticketHandler(std::move(broker), log.Component("notify")));
  return OnExit([] { notify::SetTicketHandler(nullptr); });
}

OnExit installStorageTools(std::shared_ptr<storagegc::GC> storage, const base::Logger& log) {
  auto tool = std::make_shared<storagetool::Tool>(
      storagetool::Tool::Deps{storagetool::Over(storage), sysinfo::HomeDisk, nullptr});
  notify::SetToolHandler("storage", storageToolHandler(tool, log.Component("notify")));
  notify::SetStorageHandler(makeRoomHandler(std::move(storage)));
  return OnExit([] {
    notify::SetToolHandler("storage", nullptr);
    notify::SetStorageHandler(nullptr);
  });
}

OnExit installInstallTool(std::shared_ptr<installtool::Tool> tool, const base::Logger& log) {
  notify::SetToolHandler("install", installToolHandler(std::move(tool), log.Component("notify")));
  return OnExit([] { notify::SetToolHandler("install", nullptr); });
}

}  // namespace quenlor::cmd
