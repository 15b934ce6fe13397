#include "agent/cmd/quenlor/connection.h"

#include <chrono>
#include <utility>

#include "agent/internal/core/config.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/signal/signal.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/telemetry/uploader.h"

namespace quenlor::cmd {

base::Result<Signalling> makeSignalling(const core::Config& cfg, const base::Logger& log) {
  Signalling s;
  s.peers = std::make_shared<PeerSlot>();
  s.inbound = std::make_shared<InboundSlot>();
  auto made = signal::Client::New(cfg.APIURL, cfg.DeviceToken, envelopeHandler(s.peers, log, s.inbound),
                                  log.Component("signal"));
  if (!made) return base::Fail(made.error());
  s.client = *made;
  s.sender = peerSender(s.client);
  return s;
}

JoinedThread startTelemetry(std::shared_ptr<telemetry::Uploader> uploader, const Signalling& signalling,
                            const base::Stop& stop) {
  JoinedThread task(std::thread([uploader, stop] { telemetry::Recover("telemetry.Run", [&] { uploader->Run(stop); }); }));
  uploader->SetWS(telemetrySender(signalling.client));
  return task;
}

void shutdownUploader(telemetry::Uploader& uploader) { uploader.Shutdown(std::chrono::seconds(5)); }

}  // namespace quenlor::cmd
