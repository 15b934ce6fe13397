#include "agent/internal/peer/rtc/reset_gate.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <string>

namespace quenlor::rtc {

namespace {

// SCTP (RFC 9260) and its stream reconfiguration (RFC 6525), as far as the
// gate reads them.
constexpr size_t kCommonHeader = 12;
constexpr uint8_t kChunkData = 0;
constexpr uint8_t kChunkIData = 64;
constexpr uint8_t kChunkReconfig = 130;
constexpr uint16_t kParamOutgoingReset = 13;

uint16_t Be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// An outgoing reset request's streams; a request that names none (every
// stream) is left out, as webrtcbin never sends one for a channel.
void ScanReconfig(const unsigned char* p, size_t n, SctpScan& out) {
  for (size_t at = 0; at + 4 <= n;) {
    uint16_t type = Be16(p + at), len = Be16(p + at + 2);
    if (len < 4 || at + len > n) return;
    if (type == kParamOutgoingReset && len >= 16) {
      uint32_t request = Be32(p + at + 4), last = Be32(p + at + 12);
      for (size_t s = at + 16; s + 2 <= at + len; s += 2) out.resets.push_back({Be16(p + s), request, last});
    }
    at += Padded(len);
  }
}

using Weak = std::weak_ptr<ResetGate>;

void FreeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
void FreeWeakNotify(gpointer data) { delete static_cast<Weak*>(data); }

// After in TSN order (serial number arithmetic, RFC 1982).
bool After(uint32_t tsn, uint32_t than) { return static_cast<int32_t>(tsn - than) > 0; }

}  // namespace

SctpScan ScanSctp(std::string_view packet) {
  SctpScan out;
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  const size_t n = packet.size();
  for (size_t at = kCommonHeader; at + 4 <= n;) {
    uint8_t type = p[at];
    uint16_t len = Be16(p + at + 2);
    if (len < 4 || at + len > n) break;
    if ((type == kChunkData || type == kChunkIData) && len >= 12) {
      out.data.push_back({Be16(p + at + 8), Be32(p + at + 4)});
    } else if (type == kChunkReconfig) {
      out.reconfig = true;
      ScanReconfig(p + at + 4, len - 4, out);
    }
    at += Padded(len);
  }
  return out;
}

// Every handler reaches the gate through a weak reference: a connection
// gone leaves nothing waiting.
struct GateSignals {
  static void ElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* f = gst_element_get_factory(element);
    if (!f || g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "sctpdec") != 0) return;
    if (auto g = static_cast<Weak*>(data)->lock()) g->ConnectDecoder(element);
  }
  static void Prepare(GstElement*, GstWebRTCDataChannel* dc, gboolean, gpointer data) {
    if (auto g = static_cast<Weak*>(data)->lock()) g->Track(dc);
  }
  static void State(GstWebRTCDataChannel* dc, GParamSpec*, gpointer data) {
    if (auto g = static_cast<Weak*>(data)->lock()) g->StateChanged(dc, false);
  }
  // After webrtcbin's own handlers of the state: it has let go of the
  // channel by then, which the state's report alone does not tell.
  static void Closed(GstWebRTCDataChannel* dc, gpointer data) {
    if (auto g = static_cast<Weak*>(data)->lock()) g->StateChanged(dc, true);
  }
  static gboolean PassOne(GstBuffer* buf, ResetGate& g) {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return TRUE;
    g.Pass(std::string_view(reinterpret_cast<const char*>(map.data), map.size));
    gst_buffer_unmap(buf, &map);
    return TRUE;
  }
  static GstPadProbeReturn Input(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto g = static_cast<Weak*>(data)->lock();
    if (!g) return GST_PAD_PROBE_OK;
    if (GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info); buf && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
      PassOne(buf, *g);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
               list && (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
      gst_buffer_list_foreach(
          list, [](GstBuffer** b, guint, gpointer d) { return PassOne(*b, *static_cast<ResetGate*>(d)); }, g.get());
    }
    return GST_PAD_PROBE_OK;
  }
};

void ResetGate::Attach(GstElement* webrtc) {
  g_signal_connect_data(webrtc, "deep-element-added", G_CALLBACK(GateSignals::ElementAdded),
                        new Weak(weak_from_this()), FreeWeak, GConnectFlags(0));
  g_signal_connect_data(webrtc, "prepare-data-channel", G_CALLBACK(GateSignals::Prepare),
                        new Weak(weak_from_this()), FreeWeak, GConnectFlags(0));
}

void ResetGate::ConnectDecoder(GstElement* dec) {
  {
    std::lock_guard lk(mu_);
    if (decoder_) return;
    decoder_ = true;
  }
  GstPad* sink = gst_element_get_static_pad(dec, "sink");
  if (!sink) {
    log_.Warn("the SCTP decoder has no input; a stream the far side reuses at once may lose its channel");
    return;
  }
  gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    GateSignals::Input, new Weak(weak_from_this()), FreeWeakNotify);
  gst_object_unref(sink);
}

void ResetGate::Track(GstWebRTCDataChannel* dc) {
  g_signal_connect_data(dc, "notify::ready-state", G_CALLBACK(GateSignals::State), new Weak(weak_from_this()),
                        FreeWeak, GConnectFlags(0));
  g_signal_connect_data(dc, "on-close", G_CALLBACK(GateSignals::Closed), new Weak(weak_from_this()), FreeWeak,
                        GConnectFlags(0));
  // Read after connecting, so that no change in between is missed.
  StateChanged(dc, false);
}

void ResetGate::StateChanged(GstWebRTCDataChannel* dc, bool closed) {
  gint id = -1;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(dc, "id", &id, "ready-state", &state, nullptr);
  std::lock_guard lk(mu_);
  if (stopped_) return;
  if (!closed) {
    // Its stream, once it has one. A channel that is closed already is not
    // taken up: its close may have been reported before.
    auto it = channels_.find(dc);
    if (it != channels_.end()) {
      it->second = id;
    } else if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
      channels_[dc] = id;
    }
    return;
  }
  channels_.erase(dc);
  if (reset_.erase(id) > 0) {
    armed_ = !reset_.empty();
    cv_.notify_all();
  }
}

void ResetGate::Pass(std::string_view packet) {
  SctpScan scan = ScanSctp(packet);
  if (scan.resets.empty() && (scan.data.empty() || !armed_)) return;
  std::unique_lock lk(mu_);
  if (stopped_) return;
  // Data sent after the reset of a stream whose old channel webrtcbin still
  // holds opens a new channel there, and must wait for the old one to close;
  // not when the packet brings a reconfiguration too, which the old
  // channel's close may be waiting for (its own stream's reset answered).
  auto held = [&] {
    if (stopped_ || scan.reconfig) return false;
    for (const auto& d : scan.data) {
      auto r = reset_.find(d.stream);
      if (r != reset_.end() && After(d.tsn, r->second)) return true;
    }
    return false;
  };
  if (!reset_.empty() && held()) {
    if (!cv_.wait_for(lk, kWaitLimit, [&] { return !held(); })) {
      std::string streams;
      for (const auto& [s, _] : reset_) streams += (streams.empty() ? "" : ",") + std::to_string(s);
      reset_.clear();
      lk.unlock();
      log_.Warn("the WebRTC stack did not close the channel of a stream the far side reset; letting its data in",
                {{"streams", streams}});
      lk.lock();
    }
  }
  if (stopped_) return;
  // The resets this packet brings, for the data of the packets after it.
  // A request the far side repeats (its answer was lost) resets nothing
  // again, and may name a stream a new channel has taken since.
  const std::optional<uint32_t> before = last_request_;
  for (const auto& r : scan.resets) {
    if (before && !After(r.request, *before)) continue;
    if (!last_request_ || After(r.request, *last_request_)) last_request_ = r.request;
    for (const auto& [dc, stream] : channels_) {
      if (stream != r.stream) continue;
      reset_[r.stream] = r.last_tsn;
      break;
    }
  }
  armed_ = !reset_.empty();
}

void ResetGate::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  reset_.clear();
  armed_ = false;
  channels_.clear();
  cv_.notify_all();
}

}  // namespace quenlor::rtc
