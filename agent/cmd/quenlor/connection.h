// The daemon's connection to the service: the signalling client with the
// slots its handler hands envelopes and inbound events to, and the
// telemetry uploader's task, whose batches travel on that connection while
// it is up.
#pragma once

#include <memory>

#include "agent/cmd/quenlor/holders.h"
#include "agent/cmd/quenlor/signalhooks.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::core {
class Config;
}
namespace quenlor::peer {
class Sender;
}
namespace quenlor::telemetry {
class Uploader;
}

namespace quenlor::cmd {

struct Signalling {
  /// Where the envelopes the client does not consume go: the peer manager,
  /// once start-up has put it in.
  std::shared_ptr<PeerSlot> peers;
  /// Where relayed inbound events go: the automations engine, once it exists.
  std::shared_ptr<InboundSlot> inbound;
  std::shared_ptr<signal::Client> client;
  /// The client as the peer layer sends through it.
  std::shared_ptr<peer::Sender> sender;
};

/// The signalling connection to the service at the configuration's address,
/// with the device token; nothing is connected until its Run. Fails as
/// signal::Client::New does.
base::Result<Signalling> makeSignalling(const core::Config& cfg, const base::Logger& log);

/// Runs the uploader's loop under stop on a task of its own (fault guard
/// "telemetry.Run"), its batches on the signalling websocket while it is up
/// and by HTTPS otherwise.
JoinedThread startTelemetry(std::shared_ptr<telemetry::Uploader> uploader, const Signalling& signalling,
                            const base::Stop& stop);

/// The uploader's end: waits up to 5 seconds for its loop, which the stop
/// ends after a last send with a shorter limit of its own, then persists
/// what is still queued.
void shutdownUploader(telemetry::Uploader& uploader);

}  // namespace quenlor::cmd
