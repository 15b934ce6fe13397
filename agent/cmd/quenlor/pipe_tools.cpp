#include "agent/cmd/quenlor/pipe_tools.h"

#include <utility>

#include "agent/cmd/quenlor/installtool_setup.h"
#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/cmd/quenlor/services.h"
#include "agent/internal/desktopipc/broker.h"
#include "agent/internal/storagegc/storagegc.h"
#include "agent/internal/storagetool/storagetool.h"

namespace quenlor::cmd {

std::shared_ptr<Integrations> openIntegrations(const core::Config& cfg, bool enabled,
                                               std::shared_ptr<git::AuthStore> gitAuth,
                                               std::shared_ptr<integrations::Refresher> refresher,
                                               const base::Stop& stop, const base::Logger& log) {
  return std::make_shared<Integrations>(startIntegrations(cfg, enabled, std::move(gitAuth), std::move(refresher), stop, log));
}

void endIntegrations(Integrations& parts) {
  if (parts.refresher.joinable()) parts.refresher.join();
}

std::shared_ptr<desktopipc::Broker> openBroker(const base::Logger& log) {
  desktopipc::Options opts;
  opts.log = log.Component("desktopipc");
  return desktopipc::FromEnv(std::move(opts));
}

notify::Handlers pipeHandlers(const Services& d) {
  const base::Logger log = d.log.Component("notify");
  notify::Handlers h;
  h.sender = d.push;
  h.merge = mergeHandler(d.git);
  h.wake = wakeHandler(d.turns.get());
  if (d.integrations && d.integrations->tool) h.integrations = integrationsHandler(d.integrations->tool, log);
  h.hosting = hostingHandler(d.hostingRunner, log);
  h.publish = publishHandler(d.publishing.get().get(), log);
  h.ticket = ticketHandler(d.broker, log);
  auto storageTool = std::make_shared<storagetool::Tool>(
      storagetool::Tool::Deps{storagetool::Over(d.storage), sysinfo::HomeDisk, nullptr});
  h.tools["storage"] = storageToolHandler(std::move(storageTool), log);
  h.storage = makeRoomHandler(d.storage);
  h.tools["install"] = installToolHandler(d.installTool, log);
  if (d.automations) h.automations = automationsHandler(d.automations.get());
  return h;
}

}  // namespace quenlor::cmd
