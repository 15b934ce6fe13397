// Package forward: TCP forwards. A client that wants to reach a TCP port on
// this computer (a dev server, for a preview on the phone) opens a channel
// labelled "fwd-...". Its first message is a ForwardOpen naming the port; the
// agent connects to the loopback address and answers ForwardAccepted or
// ForwardRefused (then closes the channel). From then on the channel's
// messages are the raw bytes of the TCP stream in both directions, and the
// forward ends when either side ends.
//
// It knows the peer layer only through its DataChannel interface (a header
// of the peer layer) and links nothing of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/log.h"

namespace quenlor::forward {

/// The channel a forward runs over: any peer or local channel.
using DataChannel = peer::DataChannel;

/// The forward settings.
struct Config {
  /// Forwarding is switched on (the `forward` feature switch).
  bool Enabled = false;
  /// The ports that may be forwarded (`allowed_ports` of the `forward`
  /// table); empty allows every port.
  std::vector<int64_t> AllowedPorts;
  /// Ports of the agent's own loopback servers (the MCP credential proxy),
  /// which are never reached through a forward, whatever AllowedPorts says.
  /// Optional; asked at each open, so that a server started later is covered.
  std::function<std::vector<uint16_t>()> ReservedPorts;
  /// The limit of each connection attempt (127.0.0.1, then [::1]).
  std::chrono::milliseconds ConnectLimit{10000};
  /// The longest the server may go without taking any of the bytes that
  /// wait for it, once the channel has closed or while the channel has more
  /// for it than the queue holds. Then the forward ends: the channel is
  /// closed, what waits is dropped and the server's connection is reset.
  std::chrono::milliseconds FlushLimit{5000};
};

/// The most bytes of the channel's messages a forward holds for the server;
/// at this much (or kQueueMessages messages) the channel's delivery waits
/// (see Config::FlushLimit). A message that finds the queue empty is always
/// taken.
inline constexpr size_t kQueueBytes = 4u << 20;
inline constexpr size_t kQueueMessages = 256;

/// The most bytes of the server's stream a forward keeps in the channel's
/// outgoing buffer before it stops reading the server (it reads on once the
/// buffer has drained to a quarter of this): as much as a forward's queue
/// on the far side takes, so the stream keeps the channel busy, and no
/// more. A chunk may go past it by at most one channel message (16 KiB).
inline constexpr size_t kInFlightBytes = kQueueBytes;

/// Serves a "fwd-" channel: registers its callbacks and returns at once; the
/// forward runs on tasks of its own and ends with the channel. Refusals are
/// answered on the channel before it closes: an open that is not a valid
/// ForwardOpen (reason 0), forwarding switched off (3), a port outside
/// AllowedPorts or reserved (2), nothing listening on either loopback
/// address (1, with the connection error's text). Without a logger the
/// process's default logger is used.
void Serve(std::shared_ptr<DataChannel> ch, Config cfg, base::Logger log = {});

}  // namespace quenlor::forward
