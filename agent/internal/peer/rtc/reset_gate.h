// Holds back the far side's first message on a stream it has just reset
// until webrtcbin has closed that stream's old channel. Internal to the
// adapter.
//
// webrtcbin closes a channel whose stream the far side reset on a task of
// its own, some time after its SCTP decoder took in the reset and went on
// with the packets that follow. A far side that opens a new channel as soon
// as the reset is through (a browser does, on the stream it just freed) can
// have that channel's open arrive in between: webrtcbin then still finds
// the old channel for the stream, hands it the open, and the new channel
// never appears. The gate reads the SCTP packets on their way into the
// decoder: after the far side's reset of a stream whose channel webrtcbin
// has not closed yet, a packet with data sent after the reset waits until
// webrtcbin reports that channel closed. A packet that also answers this
// side's own reset is let in at once, as the close may wait for that answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"

typedef struct _GstElement GstElement;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace quenlor::rtc {

/// What one SCTP packet (common header and chunks) carries that the gate
/// looks at; what it cannot read is left out.
struct SctpScan {
  struct Reset {
    uint16_t stream;
    uint32_t request;   ///< the request's sequence number (a repeat has the same)
    uint32_t last_tsn;  ///< the sender's last data before the reset
  };
  struct Data {
    uint16_t stream;
    uint32_t tsn;
  };
  std::vector<Reset> resets;  ///< the far side's resets of its outgoing streams
  std::vector<Data> data;     ///< DATA and I-DATA chunks
  bool reconfig = false;      ///< it has a stream reconfiguration chunk
};
SctpScan ScanSctp(std::string_view packet);

class ResetGate : public std::enable_shared_from_this<ResetGate> {
 public:
  explicit ResetGate(base::Logger log) : log_(std::move(log)) {}

  /// Follows webrtcbin's channels and, once webrtcbin makes it, its SCTP
  /// decoder. Call once, before any description is set.
  void Attach(GstElement* webrtc);
  /// Opens the gate for good: nothing waits in it any more. Called before
  /// the pipeline stops (stopping waits for the decoder's thread).
  void Stop();

 private:
  friend struct GateSignals;
  /// A packet is about to enter the decoder (on its thread).
  void Pass(std::string_view packet);
  /// A channel was made (local or announced by the far side).
  void Track(GstWebRTCDataChannel* dc);
  /// A channel's state changed, or (`closed`) webrtcbin reported it closed
  /// and is done with it; on a thread of webrtcbin's.
  void StateChanged(GstWebRTCDataChannel* dc, bool closed);
  void ConnectDecoder(GstElement* dec);

  /// The longest a packet waits for webrtcbin; only a stack that stopped
  /// answering reaches it, and the gate then opens with a warning.
  static constexpr std::chrono::seconds kWaitLimit{2};

  const base::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool decoder_ = false;
  /// Each channel's stream (-1 until webrtcbin gives it one), until closed.
  std::map<const void*, int> channels_;
  /// The far side's last reset request taken in (a repeat of one brings
  /// nothing new); none before the first.
  std::optional<uint32_t> last_request_;
  /// Streams the far side reset whose channel webrtcbin has not closed yet,
  /// with the far side's last data before the reset.
  std::map<int, uint32_t> reset_;
  /// reset_ is not empty: only then does a packet without resets need the lock.
  std::atomic<bool> armed_{false};
};

}  // namespace quenlor::rtc
