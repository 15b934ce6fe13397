// The WebRTC stack behind one adapter: peer connections and their data
// channels over GStreamer's webrtcbin (ICE through libnice, DTLS, SCTP). The
// rest of the agent sees only this header, so the stack can be replaced.
//
// Threads: webrtcbin calls back on its own threads. Nothing of ours runs
// there: every callback given here is run on a task of the adapter's, never
// on a GStreamer thread, and a data channel's messages are delivered on a
// serial executor of that channel's own, one at a time and in arrival order,
// so a slow handler holds back only its own channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::rtc {

/// A STUN or TURN server as the service hands them out.
struct IceServer {
  std::vector<std::string> urls;  ///< "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;  ///< a password credential
};

struct Config {
  std::vector<IceServer> ice_servers;
  /// The addresses host candidates are gathered on. Empty: every interface
  /// the system reports, and the loopback address as well. Tests give
  /// {"127.0.0.1"} so that nothing leaves the machine.
  std::vector<std::string> local_addresses;
  base::Logger log;  ///< the default logger when it has no handler
};

enum class SdpType { Offer, Answer };

/// A connection state as webrtcbin reports it; names are the lower-case
/// words ("new", "connecting", "connected", "disconnected", "failed", "closed").
enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
/// An ICE connection state: "new", "checking", "connected", "completed",
/// "failed", "disconnected", "closed".
enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
std::string_view Name(State s);
std::string_view Name(IceState s);

/// One local ICE candidate as gathered.
struct Candidate {
  std::string candidate;  ///< the candidate line ("candidate:1 1 UDP ...")
  std::string sdp_mid;    ///< may be empty
  uint32_t sdp_mline_index = 0;
};

/// The largest message a data channel carries; Send refuses larger ones.
inline constexpr size_t kMaxMessage = 65536;

/// A WebRTC data channel as a peer::DataChannel. Send refuses an empty
/// message (the stack would end the channel) and one over kMaxMessage.
class DataChannel : public peer::DataChannel {
 public:
  /// Runs once when the channel is open (at once when it already is).
  virtual void OnOpen(std::function<void()> callback) = 0;
  virtual bool IsOpen() const = 0;
};

/// One peer connection. Every member may be called from any thread but the
/// callbacks' own; the SDP operations wait for the stack's answer.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual base::Result<std::string> CreateOffer() = 0;
  virtual base::Result<std::string> CreateAnswer() = 0;
  virtual base::Status SetLocalDescription(SdpType type, const std::string& sdp) = 0;
  virtual base::Status SetRemoteDescription(SdpType type, const std::string& sdp) = 0;
  /// The local description's SDP as set ("" before).
  virtual std::string LocalDescription() = 0;
  virtual base::Status AddIceCandidate(const std::string& candidate, const std::string& sdp_mid,
                                       uint32_t sdp_mline_index) = 0;

  /// A data channel with default options (ordered, reliable); it opens once
  /// the association is up.
  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) = 0;

  /// Callbacks; each replaces an earlier one. Install them before the
  /// descriptions are set. The end of gathering is not reported.
  virtual void OnIceCandidate(std::function<void(const Candidate&)> callback) = 0;
  virtual void OnConnectionState(std::function<void(State)> callback) = 0;
  virtual void OnIceConnectionState(std::function<void(IceState)> callback) = 0;
  /// A channel that the other side opened.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;

  /// Closes the connection and its channels; the state callback reports
  /// closed. Harmless when already closed.
  virtual void Close() = 0;
};

/// A new peer connection; fails when the stack cannot be set up.
base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Config& config);

}  // namespace quenlor::rtc
