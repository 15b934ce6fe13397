#include "agent/internal/peer/rtc/video_track.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdlib>
#include <mutex>

#include "pkg/base/format.h"

namespace quenlor::rtc {

namespace {

// What the sending side holds before WriteSample waits: some seconds of
// the emulator's 6 Mb/s.
constexpr guint64 kVideoQueueBytes = 4u << 20;

/// The sending end of a video track: an appsrc of the connection's
/// pipeline, before rtph264pay and webrtcbin's sink pad. Samples go to the
/// payloader as they are (it finds the units by their start codes), so a
/// picture leaves as soon as it is written.
class AppSrcTrack final : public VideoTrack {
 public:
  AppSrcTrack(GstElement* src, GstElement* pipe) : src_(GST_ELEMENT(gst_object_ref(src))) {
    GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipe));
    clock_ = clock;
    base_time_ = gst_element_get_base_time(pipe);
  }
  ~AppSrcTrack() override {
    if (clock_) gst_object_unref(clock_);
    gst_object_unref(src_);
  }

  base::Status WriteSample(std::string_view sample, std::chrono::nanoseconds duration) override {
    std::lock_guard lk(mu_);
    if (!started_) {
      // The track's clock starts at the pipeline's running time of the
      // first sample and then moves by the samples' durations.
      GstClockTime now = clock_ ? gst_clock_get_time(clock_) : GST_CLOCK_TIME_NONE;
      pts_ = GST_CLOCK_TIME_IS_VALID(now) && now > base_time_ ? now - base_time_ : 0;
      started_ = true;
    }
    GstBuffer* buf = gst_buffer_new_memdup(sample.data(), sample.size());
    GST_BUFFER_PTS(buf) = pts_;
    GST_BUFFER_DTS(buf) = pts_;
    if (duration.count() > 0) {
      // A picture ends its access unit: the payloader marks its last
      // packet, and the far side hands the picture on without waiting for
      // the next one.
      GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_MARKER);
      GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
      pts_ += static_cast<GstClockTime>(duration.count());
    }
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(src_, "push-buffer", buf, &ret);
    gst_buffer_unref(buf);
    if (ret != GST_FLOW_OK) return base::Fail(base::Format("video track: %s", gst_flow_get_name(ret)));
    return base::Ok();
  }

 private:
  GstElement* const src_;
  GstClock* clock_ = nullptr;
  GstClockTime base_time_ = 0;
  std::mutex mu_;
  bool started_ = false;
  GstClockTime pts_ = 0;
};

/// The first video section of the description with an H.264 format,
/// preferring packetization mode 1 (what the payloader sends).
std::optional<H264Section> FindH264(const GstSDPMessage* msg) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    if (g_strcmp0(gst_sdp_media_get_media(m), "video") != 0 || gst_sdp_media_get_port(m) == 0) continue;
    std::optional<H264Section> found;
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
      int pt = atoi(gst_sdp_media_get_format(m, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(m, pt);
      if (!caps) continue;
      const GstStructure* st = gst_caps_get_structure(caps, 0);
      const bool h264 = g_ascii_strcasecmp(gst_structure_get_string(st, "encoding-name") ?: "", "H264") == 0;
      const bool mode1 = g_strcmp0(gst_structure_get_string(st, "packetization-mode"), "1") == 0;
      gst_caps_unref(caps);
      if (!h264) continue;
      if (mode1) return H264Section{i, pt};
      if (!found) found = H264Section{i, pt};
    }
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace


std::optional<H264Section> RemoteH264Section(GstElement* webrtc) {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc, "remote-description", &remote, nullptr);
  std::optional<H264Section> sec;
  if (remote && remote->sdp) sec = FindH264(remote->sdp);
  if (remote) gst_webrtc_session_description_free(remote);
  return sec;
}

/// Makes the named elements, or none: null and the missing one's name.
std::vector<GstElement*> MakeElements(std::initializer_list<const char*> names, std::string* missing) {
  std::vector<GstElement*> out;
  for (const char* n : names) {
    GstElement* e = gst_element_factory_make(n, nullptr);
    if (!e) {
      for (GstElement* made : out) gst_object_unref(made);
      *missing = n;
      return {};
    }
    out.push_back(e);
  }
  return out;
}

base::Result<std::shared_ptr<VideoTrack>> AddH264Track(GstElement* webrtc, GstElement* pipe, const H264Section& sec) {
  std::string missing;
  auto els = MakeElements({"appsrc", "rtph264pay"}, &missing);
  if (els.empty()) {
    return base::Fail(base::Error(base::Format("WebRTC stack: GStreamer element %q is not installed", missing))
                          .WithKind(std::string(kTrackCreateKind)));
  }
  GstElement *src = els[0], *pay = els[1];
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=nal");
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "block", TRUE, "max-bytes",
               kVideoQueueBytes, nullptr);
  gst_caps_unref(caps);
  // Parameter sets go out again before every key frame, so that a
  // receiver that lost them (or joined late) can still decode.
  g_object_set(pay, "pt", static_cast<guint>(sec.pt), "config-interval", -1, nullptr);

  // The offer's section already has its transceiver: it sends from now on.
  GArray* all = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &all);
  for (guint i = 0; all && i < all->len; ++i) {
    GstWebRTCRTPTransceiver* t = g_array_index(all, GstWebRTCRTPTransceiver*, i);
    guint mline = G_MAXUINT;
    g_object_get(t, "mlineindex", &mline, nullptr);
    if (mline == sec.mline) g_object_set(t, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  }
  if (all) g_array_unref(all);
  gst_bin_add_many(GST_BIN(pipe), src, pay, nullptr);
  const std::string pad_name = base::Format("sink_%d", sec.mline);
  GstPad* sink = gst_element_request_pad_simple(webrtc, pad_name.c_str());
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  const bool linked = sink && gst_element_link(src, pay) && gst_pad_link(pay_src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(pay_src);
  if (!linked) {
    if (sink) {
      gst_element_release_request_pad(webrtc, sink);
      gst_object_unref(sink);
    }
    for (GstElement* e : {src, pay}) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipe), e);
    }
    return base::Fail("WebRTC stack: cannot link the video track to the connection");
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid")) g_object_set(sink, "msid", "emulator", nullptr);
  gst_object_unref(sink);
  for (GstElement* e : {pay, src}) gst_element_sync_state_with_parent(e);
  return std::shared_ptr<VideoTrack>(std::make_shared<AppSrcTrack>(src, pipe));
}

}  // namespace quenlor::rtc
