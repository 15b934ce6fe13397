// Package signal: the agent's one websocket to the maker's service. Binary
// messages each carry one protocol Envelope: the hello and its
// acknowledgement, keep-alive pings and pongs, telemetry batches and their
// acknowledgements (all answered here), and everything else (offers,
// answers, candidates, session errors, notifications, inbound events),
// which goes to the one handler the daemon supplies. The client reconnects
// after every drop with a jittered, growing delay and keeps the ICE servers
// and the device id the service sends.
//
// It depends on base, netclock and the protocol messages only; the peer
// layer reaches it through an adapter the daemon makes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::v1 {
class Envelope;
class IceServer;
class TelemetryAck;
}  // namespace quenlor::v1

namespace quenlor::netclock {
class ServerClock;
}

namespace quenlor::signal {

/// The error kind of ErrTelemetryUnavailable().
inline constexpr std::string_view kTelemetryUnavailable = "signal.telemetry_unavailable";

/// "signal: telemetry not available on this connection" (kind
/// kTelemetryUnavailable): no connection is up, its acknowledgement did not
/// allow telemetry, or its short queue is full.
base::Error ErrTelemetryUnavailable();

/// The websocket address for an API address: http becomes ws, https wss (ws
/// and wss stay); the path loses its trailing "/" and gains "/v1/ws"; the
/// query and the rest stay. Fails with "unsupported api url scheme %q" or
/// "parse api url: %w".
base::Result<std::string> WSURL(std::string_view api_url);

/// What New checks of an API address: WSURL's rules, and http or ws only
/// for a loopback host (127.0.0.0/8, ::1, "localhost"), since the device
/// token would travel in the clear.
base::Status CheckAPIURL(std::string_view api_url);

/// A fresh message id: 16 lower-case hexadecimal digits of 8 random bytes.
base::Result<std::string> NewMsgID();

/// Called with every envelope the client does not consume, one at a time on
/// the reading task (Run's thread): no further envelope is read, and no ping
/// answered, until it returns. Hand long work to tasks of your own.
using Handler = std::function<void(const v1::Envelope&)>;

/// Timings and transport settings. The defaults are the product's; tests
/// shorten them.
struct Options {
  std::chrono::nanoseconds keepAliveEvery = std::chrono::seconds(10);  ///< a ping this often
  std::chrono::nanoseconds keepAliveDead = std::chrono::seconds(20);   ///< silence that ends a connection
  /// The reconnect delay's unit: the first wait and the wait after an
  /// acknowledged connection, each jittered to [0.5, 1.5) times; doubles
  /// after every failed attempt up to reconnectMax.
  std::chrono::nanoseconds reconnectUnit = std::chrono::seconds(1);
  std::chrono::nanoseconds reconnectMax = std::chrono::seconds(5);
  std::chrono::nanoseconds dialLimit = std::chrono::seconds(15);  ///< connect, TLS and upgrade together
  std::chrono::nanoseconds helloWait = std::chrono::seconds(15);  ///< for the hello acknowledgement
  std::chrono::nanoseconds readLimit = std::chrono::seconds(90);  ///< for each later envelope
  std::chrono::nanoseconds writeLimit = std::chrono::seconds(30);
  /// A PEM file of certificates trusted for wss in addition to the system's
  /// (tests trust their stand-in's certificate this way). Optional.
  std::string caFile;
  /// The clock whose offset the handshake's Date header sets; nullptr for
  /// the process-wide one that peer handshakes read.
  netclock::ServerClock* clock = nullptr;
};

/// The signalling client. Thread-safe: every member may be called from any
/// thread; Run runs on one thread at a time.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Builds a client; nothing is connected until Run. Fails as CheckAPIURL
  /// does. An empty handler drops what it would get. The device token never
  /// appears in a log record or an error.
  static base::Result<std::shared_ptr<Client>> New(std::string_view api_url, std::string device_token,
                                                   Handler handler, base::Logger log = base::DefaultLogger(),
                                                   Options options = {});

  /// The websocket address the client dials.
  const std::string& URL() const;

  /// Queues one envelope for the service without waiting, giving it a fresh
  /// msg_id when it has none. Works while disconnected: the queue of 256
  /// outlives connections and is sent on the next one. Inbound
  /// acknowledgements and telemetry may fill only 192 of its places, the
  /// rest being kept for pushes, peer sessions and the other kinds. When it
  /// is full (for the envelope's kind), logs "signal send queue full,
  /// dropping envelope" (warn) and fails with "signal: send queue full"; the
  /// envelope is dropped.
  base::Status Send(const v1::Envelope& env);

  /// The ICE servers of the latest hello acknowledgement (empty before the first).
  std::vector<v1::IceServer> ICEServers() const;
  /// The device id of the first acknowledgement of the latest connection ("" before).
  std::string DeviceID() const;

  /// Installs the connect hook, replacing any earlier one. It runs on a
  /// thread of its own on every acknowledged connection, right after the
  /// writer starts; Run waits for the hooks it started before it returns, so
  /// a hook must end once the daemon is stopping.
  void SetOnConnect(std::function<void()> hook);

  /// Connects and serves, reconnecting after every drop, until stop is
  /// raised; then closes the connection and returns. Logs "signaling
  /// connected" (info) for every acknowledged connection and "signaling
  /// disconnected; reconnecting" (warn, err and in) for every end.
  void Run(const base::Stop& stop);

  /// Sends one telemetry batch on the current connection and waits for its
  /// acknowledgement until stop. Fails with ErrTelemetryUnavailable, "signal:
  /// connection closed before the telemetry ack", or "signal: stopped before
  /// the telemetry ack".
  base::Result<v1::TelemetryAck> SendTelemetry(const base::Stop& stop, std::string_view body);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlor::signal
