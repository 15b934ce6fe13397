// The service's signalling side for tests, installed on a StandIn: the
// websocket "/v1/ws" that speaks Envelope, and the peer-key endpoint
// "GET /v1/agent/peer-keys/<device id>".
//
// Devices are registered by the test. On the websocket each connection
// first sends a hello; a known token gets a hello_ack (the device's id, the
// configured ICE servers, TURN expiry and telemetry flag), an unknown one
// has its connection closed. Then:
//   - ping: a pong with the same ts_unix;
//   - offer, answer, candidate, session_error: relayed to the connected
//     device named by to_device_id, with the sender fields stamped from the
//     connection (never trusted from the sender): from_device_id, and
//     from_device_kind on offers. A target that is not connected gets the
//     sender a session_error {code "peer_offline"};
//   - telemetry: a telemetry_ack {ack_id = the batch's msg_id} with the next
//     scripted answer, or 200 {"accepted":1};
//   - everything else is only recorded.
// Every envelope a device sends is recorded (hello included) and can be
// waited for. The latest connection of a device is the one sent to.
//
// Restarting the service: stop the StandIn, then make a new one with
// Options::port set to the old port and install a new SignalService on it.
//
// Thread-safe. The StandIn must outlive the SignalService's use; the service
// may be destroyed first (its routes then answer nothing more).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlor/v1/signaling.pb.h"
#include "testsupport/standin.h"

namespace quenlor::testsupport {

class SignalService {
 public:
  struct Device {
    std::string token;  ///< the device token it says hello with
    std::string id;
    v1::DeviceKind kind = v1::DEVICE_KIND_AGENT;
    std::string public_key;  ///< the Ed25519 key, 32 bytes
  };

  /// The acknowledgement of one telemetry batch.
  struct TelemetryAnswer {
    uint32_t status = 200;
    std::string body = R"({"accepted":1})";
    uint32_t retry_after_secs = 0;
    bool answer = true;  ///< false: the batch gets no acknowledgement at all
  };

  /// Installs the routes on server.
  explicit SignalService(StandIn& server);
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  void AddDevice(Device d);
  /// Changes a registered device's key (a rotation).
  void SetKey(std::string_view device_id, std::string key);
  /// Answers every peer-key request with this status from now on; 0 answers normally again.
  void FailPeerKeys(int status);

  /// What later hello acknowledgements carry.
  void SetICEServers(std::vector<v1::IceServer> servers);
  void SetTurnExpires(int64_t unix_seconds);
  void SetTelemetry(bool allowed);
  /// Answers for the next telemetry batches, one each, after those queued before.
  void ScriptTelemetry(std::vector<TelemetryAnswer> answers);

  /// Silent: every envelope is read and recorded, none is answered (no
  /// hello_ack, no pong, no relay, no telemetry_ack).
  void SetSilent(bool silent);
  /// Every later hello gets its connection closed, as an unknown token does.
  void SetRefuseHello(bool refuse);
  /// Waits this long before every answer (on the connection's thread).
  void SetDelay(std::chrono::milliseconds delay);
  /// Closes every open connection (status 1001).
  void CloseAll();

  /// Sends to the device's latest connection; false when it has none open.
  bool Send(std::string_view device_id, v1::Envelope env);
  /// Sends raw bytes as one message (binary or text) to the device's latest connection.
  bool SendRaw(std::string_view device_id, std::string data, bool binary = true);

  /// Every envelope the device sent so far, oldest first.
  std::vector<v1::Envelope> Received(std::string_view device_id) const;
  /// The first envelope the device sent (so far or until the deadline) that matches.
  std::optional<v1::Envelope> WaitFor(std::string_view device_id, const std::function<bool(const v1::Envelope&)>& match,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  /// Waits until the device has an acknowledged connection open.
  bool WaitConnected(std::string_view device_id, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool Connected(std::string_view device_id) const;
  /// Hello acknowledgements sent to the device so far.
  int Acked(std::string_view device_id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quenlor::testsupport
