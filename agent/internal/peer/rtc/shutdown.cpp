#include "agent/internal/peer/rtc/shutdown.h"

#include <gst/gst.h>

#include <string_view>

#include "agent/internal/peer/rtc/reset_gate.h"

namespace quenlor::rtc {

namespace {

/// Wakes every message that the SCTP encoders of the pipeline hold on to.
/// An encoder's input waits while the association has no room for it, which
/// lasts as long as the far side takes nothing (minutes, until the
/// association gives up, when the far side is gone); stopping the pipeline
/// waits for those inputs, and with them the loop would. A flush ends the
/// waits at once: the messages still queued are dropped, as the connection
/// is going.
void FlushEncoderInputs(GstElement* pipe) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipe));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* el = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(el);
        if (f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "sctpenc") {
          GstIterator* pads = gst_element_iterate_sink_pads(el);
          GValue pad = G_VALUE_INIT;
          while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
          }
          g_value_unset(&pad);
          gst_iterator_free(pads);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

/// The rest of a shutdown, on the loop: waits for the channels' streams to
/// close, then stops the pipeline. Kept alive by the tasks and the timer
/// that refer to it.
class Stopper : public std::enable_shared_from_this<Stopper> {
 public:
  Stopper(Runtime* rt, GstElement* pipe, std::vector<std::shared_ptr<Channel>> chans,
          std::vector<std::shared_ptr<Channel>> wait, std::shared_ptr<ConnLink> link)
      : rt_(rt), pipe_(pipe), chans_(std::move(chans)), wait_(std::move(wait)), link_(std::move(link)) {}

  void Begin() {
    if (wait_.empty()) {
      Finish();
      return;
    }
    std::weak_ptr<Stopper> weak = weak_from_this();
    link_->OnStackClosed([weak, rt = rt_] {
      rt->Post([weak] {
        if (auto s = weak.lock()) s->Check();
      });
    });
    timer_ = g_timeout_source_new(static_cast<guint>(kCloseGrace.count()));
    g_source_set_callback(timer_, Expired, new std::shared_ptr<Stopper>(shared_from_this()), FreeSelf);
    g_source_attach(timer_, rt_->context());
    Check();
  }

 private:
  static gboolean Expired(gpointer data) {
    std::shared_ptr<Stopper> self = *static_cast<std::shared_ptr<Stopper>*>(data);
    self->expired_ = true;
    self->Finish();
    return G_SOURCE_REMOVE;
  }
  static void FreeSelf(gpointer data) { delete static_cast<std::shared_ptr<Stopper>*>(data); }

  void Check() {
    for (const auto& ch : wait_)
      if (!ch->StackClosed()) return;
    Finish();
  }

  void Finish() {
    if (done_) return;
    done_ = true;
    link_->OnStackClosed(nullptr);
    if (timer_) {
      if (!expired_) g_source_destroy(timer_);
      g_source_unref(timer_);
      timer_ = nullptr;
    }
    // The channels first, so that no Send is inside webrtcbin while it stops.
    for (const auto& ch : chans_) ch->ConnectionGone();
    link_->gone = true;
    // Stopping waits for the decoder's thread, which must not be held.
    if (link_->reset_gate) link_->reset_gate->Stop();
    FlushEncoderInputs(pipe_);
    gst_element_set_state(pipe_, GST_STATE_NULL);
    link_->ReleaseRetired();
    gst_object_unref(pipe_);
    pipe_ = nullptr;
    chans_.clear();
    wait_.clear();
    rt_->StoppingDone();
  }

  Runtime* const rt_;
  GstElement* pipe_;
  std::vector<std::shared_ptr<Channel>> chans_;
  std::vector<std::shared_ptr<Channel>> wait_;
  const std::shared_ptr<ConnLink> link_;
  GSource* timer_ = nullptr;
  bool expired_ = false;
  bool done_ = false;
};

}  // namespace

void ShutDown(Runtime* rt, GstElement* pipe, std::vector<std::shared_ptr<Channel>> chans,
              std::shared_ptr<ConnLink> link, bool graceful) {
  std::vector<std::shared_ptr<Channel>> wait;
  link->stopping = true;
  for (const auto& ch : chans) {
    if (graceful && ch->IsOpen()) {
      wait.push_back(ch);
      (void)ch->Close();  // queues the stream reset on the loop, before the stopper
    } else {
      ch->ConnectionGone();
    }
  }
  rt->StoppingBegun();
  auto stopper = std::make_shared<Stopper>(rt, pipe, std::move(chans), std::move(wait), std::move(link));
  rt->Post([stopper] { stopper->Begin(); });
}

}  // namespace quenlor::rtc
