// A test's hold on the WebRTC stack of its own process: the opening
// message of chosen data channels waits in the sending stack, as it may on
// a loaded machine. Users link GStreamer (gstreamer-1.0).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quenlor::testsupport {

/// While it lives, the opening message of every data channel whose label
/// begins with `prefix` waits on its way into the SCTP encoder, on that
/// channel's own thread, until the test calls Release (or `limit` has
/// passed): a channel opened later reaches the far side first, however
/// loaded the machine, when the test releases once the far side has it.
/// Channels of every connection in the process are held.
class SlowChannelOpens {
 public:
  SlowChannelOpens(std::string prefix, std::chrono::milliseconds limit) : state_(std::make_shared<State>()) {
    state_->prefix = std::move(prefix);
    state_->limit = limit;
    gst_init(nullptr, nullptr);
    signal_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
    hook_ = g_signal_add_emission_hook(signal_, 0, PadAdded, new Shared(state_),
                                       [](gpointer d) { delete static_cast<Shared*>(d); });
  }
  ~SlowChannelOpens() {
    Release();  // pads that outlive the test hold nothing back
    g_signal_remove_emission_hook(signal_, hook_);
  }
  SlowChannelOpens(const SlowChannelOpens&) = delete;
  SlowChannelOpens& operator=(const SlowChannelOpens&) = delete;

  /// Lets the held opening messages go, and every later one pass.
  void Release() {
    {
      std::lock_guard lk(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  /// How many opening messages were held back so far.
  int Held() const { return state_->held.load(); }
  /// How many of them waited out the limit instead of a release.
  int TimedOut() const { return state_->timed_out.load(); }

 private:
  struct State {
    std::string prefix;
    std::chrono::milliseconds limit{0};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> held{0};
    std::atomic<int> timed_out{0};

    void Hold() {
      std::unique_lock lk(mu);
      if (released) return;
      ++held;
      if (!cv.wait_for(lk, limit, [&] { return released; })) ++timed_out;
    }
  };
  using Shared = std::shared_ptr<State>;

  /// Whether the buffer is a data channel's opening message (type 0x03: a
  /// 12-byte header whose bytes 8 and 9 give the label's length, then the
  /// label) for a label with the prefix.
  static bool OpensWithPrefix(GstBuffer* buf, std::string_view prefix) {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return false;
    bool match = false;
    if (map.size >= 12 && map.data[0] == 0x03) {
      const size_t len = (size_t(map.data[8]) << 8) | map.data[9];
      if (12 + len <= map.size)
        match = std::string_view(reinterpret_cast<const char*>(map.data) + 12, len).starts_with(prefix);
    }
    gst_buffer_unmap(buf, &map);
    return match;
  }

  static gboolean PadAdded(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
    if (n < 2) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&params[0]));
    auto* pad = GST_PAD(g_value_get_object(&params[1]));
    GstElementFactory* f = gst_element_get_factory(element);
    if (!f || !GST_PAD_IS_SINK(pad) || g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "sctpenc") != 0)
      return TRUE;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          const Shared& s = *static_cast<Shared*>(d);
          if (OpensWithPrefix(GST_PAD_PROBE_INFO_BUFFER(info), s->prefix)) s->Hold();
          return GST_PAD_PROBE_OK;
        },
        new Shared(*static_cast<Shared*>(data)), [](gpointer d) { delete static_cast<Shared*>(d); });
    return TRUE;
  }

  Shared state_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

}  // namespace quenlor::testsupport
