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

#include <chrono>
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
  /// The bytes a data channel holds for a handler that has not taken them
  /// yet. A message that would take it past this closes the channel (with a
  /// warning), since the stack cannot hold one channel's sender back without
  /// stalling every channel of the connection. The default, 16 MiB, is four
  /// times the high watermark our own framed writers keep, and some seconds
  /// of the fastest data channel: only a handler that has stopped reaches it.
  size_t max_receive_queue = 16u << 20;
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
  std::string sdp_mid;    ///< its section's mid in the local description; may be empty
  uint32_t sdp_mline_index = 0;
};

/// The largest message a data channel carries; Send refuses larger ones.
inline constexpr size_t kMaxMessage = 65536;

/// A WebRTC data channel as a peer::DataChannel. An empty message is sent in
/// the data-channel protocol's empty form (one zero byte marked "binary
/// empty"), and the far side's empty messages, binary or text, arrive as
/// empty messages. Send refuses a message over kMaxMessage, and fails before
/// the channel is open and after it closed. Messages from the
/// far side are kept until a message callback is registered. The close
/// callback runs on the channel's delivery task after the last message
/// handed over, also when the channel is closed from inside its own message
/// callback. OnBufferedAmountLow's callback runs on a task of the adapter's
/// (not the delivery task, so a message handler that writes through a framed
/// writer does not wait on itself). Between two ends of this adapter a close
/// by the side that did not open the channel asks the opener to close it,
/// so that a stream is never handed to a new channel while the far side
/// still holds it. A far side that closes its end of a channel this side
/// closed and at once opens a new one on the same stream (a browser does)
/// gets its new channel all the same: its first message waits until the
/// stack has let go of the old one (reset_gate.h).
class DataChannel : public peer::DataChannel {
 public:
  /// Runs once when the channel is open (at once when it already is, also
  /// when it has closed since), on the channel's delivery task; never when it
  /// closes without opening.
  virtual void OnOpen(std::function<void()> callback) = 0;
  virtual bool IsOpen() const = 0;
};

/// The kind of AddVideoTrack's error when the track itself cannot be made
/// (an element of the stack is missing), as against adding it to the
/// connection.
inline constexpr std::string_view kTrackCreateKind = "rtc.track_create";

/// An outgoing H.264 track of a peer connection. WriteSample may be called
/// from any thread, one sample at a time; it waits while the stack holds
/// some seconds of video it has not sent yet, and fails once the connection
/// is closed.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  /// One sample: Annex B bytes (a start code and one NAL unit, or several)
  /// and how far it moves the track's clock. Samples of zero duration share
  /// the time of the picture that follows them.
  virtual base::Status WriteSample(std::string_view sample, std::chrono::nanoseconds duration) = 0;
};

/// One peer connection. Every member may be called from any thread, also
/// from inside the callbacks given here; the SDP operations wait for the
/// stack's answer (at most 30 seconds, and no longer than until Close).
/// The connection's callbacks run one at a time, in order, on a task of the
/// adapter's. Dropping the last reference closes the connection as Close
/// does, without reporting it.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual base::Result<std::string> CreateOffer() = 0;
  virtual base::Result<std::string> CreateAnswer() = 0;
  virtual base::Status SetLocalDescription(SdpType type, const std::string& sdp) = 0;
  virtual base::Status SetRemoteDescription(SdpType type, const std::string& sdp) = 0;
  /// The local description's SDP as set ("" before).
  virtual std::string LocalDescription() = 0;
  /// Adds a remote candidate ("candidate:..." or "a=candidate:..."); the
  /// m-line index places it, sdp_mid is not needed. An empty candidate (the
  /// far side's end of gathering) is accepted and changes nothing. Remote
  /// candidates may come before the remote description.
  virtual base::Status AddIceCandidate(const std::string& candidate, const std::string& sdp_mid,
                                       uint32_t sdp_mline_index) = 0;

  /// A data channel with default options (ordered, reliable); it opens once
  /// the association is up. The side that offers creates one before
  /// CreateOffer, so that the offer carries the data section. Channels
  /// opened one after the other may reach the far side in either order
  /// (each goes out on a thread of its own): order holds only within one.
  virtual base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) = 0;

  /// Sends H.264 video ("video/H264", track id "video", stream id
  /// "emulator") in the remote offer's video section: call it after the
  /// offer is set and before the answer is made. Fails when the offer has
  /// no video section with H.264 or a track was already added; an error of
  /// kTrackCreateKind when the stack lacks an element it needs.
  virtual base::Result<std::shared_ptr<VideoTrack>> AddVideoTrack() = 0;
  /// Asks for H.264 video: the offer made after this call carries a
  /// receive-only video section, and each access unit that arrives (Annex B,
  /// its parameter sets included when sent) goes to the callback, in order,
  /// on a task of the adapter's. Call it once, before CreateOffer.
  virtual base::Status ReceiveVideo(std::function<void(std::string frame)> callback) = 0;

  /// Callbacks; each replaces an earlier one. Install them before the
  /// descriptions are set. The end of gathering is not reported.
  virtual void OnIceCandidate(std::function<void(const Candidate&)> callback) = 0;
  /// Each change once; closed is the last report. webrtcbin learns nothing
  /// when the far side closes its connection: what arrives here is the
  /// close of each of that side's channels, while this connection stays
  /// connected until ICE gives up.
  virtual void OnConnectionState(std::function<void(State)> callback) = 0;
  /// Each change once; none after Close.
  virtual void OnIceConnectionState(std::function<void(IceState)> callback) = 0;
  /// A channel that the other side opened. Without a callback it is closed.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) = 0;

  /// Closes the connection and its channels (their close callbacks run);
  /// the state callback then reports closed, once, and the connection lets
  /// go of its callbacks. Does not wait: when the connection is up, its open
  /// channels are closed towards the far side first (the stack tells the far
  /// side nothing else), and the stack stops once they are closed or half a
  /// second has passed. Harmless when already closed; safe from any thread,
  /// including from inside the callbacks given here.
  virtual void Close() = 0;
};

/// A new peer connection; fails when the stack cannot be set up.
base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Config& config);

}  // namespace quenlor::rtc
