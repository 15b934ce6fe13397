#include "agent/internal/peer/rtc/channel.h"

#include <gst/gst.h>
#include <gst/sctp/sctpsendmeta.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "pkg/base/format.h"

namespace quenlor::rtc {

namespace {

// A delivery task hands over at most this many messages before it goes back
// to the end of the pool's queue.
constexpr int kDeliverBatch = 64;
// How long a close waits for the far side to have what was sent (a far side
// that stopped reading holds it back), and how often it looks at the SCTP
// encoder of a far side that does not answer the end message.
constexpr std::chrono::seconds kCloseDrainLimit{10};
constexpr guint kCloseDrainPollMs = 5;

// The end message of a closing channel and its answer, between two ends of
// this adapter: text messages, which never carry our own messages (Send
// sends binary ones), and sent only to a far side that said it answers them.
constexpr const char* kEndMessage = "quenlor-rtc:end";
constexpr const char* kEndAnswer = "quenlor-rtc:end-seen";
// What the side that did not open a channel sends, after everything else it
// sent, to have the opener close it (see Channel::CloseWhenSent); sent only
// to a far side that said it closes channels when asked.
constexpr const char* kCloseRequest = "quenlor-rtc:close";

// webrtcbin's SCTP encoder (a reference), or null.
GstElement* FindEncoder(GstElement* webrtc) {
  if (!webrtc || !GST_IS_BIN(webrtc)) return nullptr;
  GstElement* enc = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue v = G_VALUE_INIT;
  while (!enc && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "sctpenc") == 0)
      enc = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return enc;
}

// The bytes of an SCTP stream that webrtcbin's SCTP encoder has passed to the
// association; nullopt when that cannot be told. webrtcbin's buffered amount
// does not count what waits in the encoder, and closing a channel releases
// the encoder's queue for its stream, so a close has to wait for this.
std::optional<uint64_t> StreamBytesSent(GstElement* webrtc, guint stream) {
  GstElement* enc = FindEncoder(webrtc);
  if (!enc) return std::nullopt;
  guint64 sent = 0;
  g_signal_emit_by_name(enc, "bytes-sent", stream, &sent);
  gst_object_unref(enc);
  return static_cast<uint64_t>(sent);
}

// The payload protocol ids of the data-channel protocol's empty messages.
// webrtcbin marks an empty message it sends with one of them but hands the
// association a message of no bytes, which the association refuses (and the
// refusal ends the channel); the protocol's empty form is one zero byte,
// which the far side (webrtcbin too) reports as an empty message.
constexpr guint32 kPpidStringEmpty = 56;
constexpr guint32 kPpidBinaryEmpty = 57;

// On the SCTP encoder's input for a stream: turns webrtcbin's empty message
// into the protocol's empty binary message. Everything else passes.
GstPadProbeReturn EmptyToProtocolForm(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!in || gst_buffer_get_size(in) != 0) return GST_PAD_PROBE_OK;
  GstSctpSendMeta* meta = gst_sctp_buffer_get_send_meta(in);
  if (!meta || (meta->ppid != kPpidStringEmpty && meta->ppid != kPpidBinaryEmpty)) return GST_PAD_PROBE_OK;
  GstBuffer* out = gst_buffer_new_allocate(nullptr, 1, nullptr);
  gst_buffer_memset(out, 0, 0, 1);
  gst_buffer_copy_into(out, in, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, 0);
  gst_sctp_buffer_add_send_meta(out, kPpidBinaryEmpty, meta->ordered, meta->pr, meta->pr_param);
  gst_buffer_unref(in);
  GST_PAD_PROBE_INFO_DATA(info) = out;
  return GST_PAD_PROBE_OK;
}

// Puts EmptyToProtocolForm on the encoder's input for the stream; false when
// webrtcbin has no encoder or no input for it.
bool SendEmptyInProtocolForm(GstElement* webrtc, guint stream) {
  GstElement* enc = FindEncoder(webrtc);
  if (!enc) return false;
  gchar* name = g_strdup_printf("sink_%u", stream);
  GstPad* pad = gst_element_get_static_pad(enc, name);
  g_free(name);
  gst_object_unref(enc);
  if (!pad) return false;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, EmptyToProtocolForm, nullptr, nullptr);
  gst_object_unref(pad);
  return true;
}

using Weak = std::weak_ptr<Channel>;

void FreeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

std::shared_ptr<Channel> Lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

std::string ReadLabel(GstWebRTCDataChannel* dc) {
  gchar* label = nullptr;
  g_object_get(dc, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

}  // namespace

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    if (b_) g_bytes_unref(b_);
    b_ = std::exchange(o.b_, nullptr);
  }
  return *this;
}

Bytes::~Bytes() {
  if (b_) g_bytes_unref(b_);
}

std::string_view Bytes::view() const {
  if (!b_) return {};
  gsize size = 0;
  const void* p = g_bytes_get_data(b_, &size);
  return p ? std::string_view(static_cast<const char*>(p), size) : std::string_view();
}

// The signal handlers reach the channel through a weak reference, freed
// with the signal connection: a channel that its users dropped hears nothing.
// webrtcbin reports an empty message, binary or text, with no bytes or no
// text at all (a binary one mostly as an empty text): both are an empty
// message here.
struct ChannelSignals {
  static void Open(GstWebRTCDataChannel*, gpointer data) {
    if (auto ch = Lock(data)) ch->HandleOpen();
  }
  static void Close(GstWebRTCDataChannel*, gpointer data) {
    if (auto ch = Lock(data)) ch->HandleClose();
  }
  static void Error(GstWebRTCDataChannel*, GError* err, gpointer data) {
    if (auto ch = Lock(data)) ch->HandleError(err && err->message ? err->message : "unknown error");
  }
  static void Data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    if (auto ch = Lock(data)) ch->HandleMessage(bytes ? g_bytes_ref(bytes) : g_bytes_new(nullptr, 0));
  }
  static void Text(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    if (auto ch = Lock(data)) ch->HandleText(text);
  }
  static void Low(GstWebRTCDataChannel*, gpointer data) {
    if (auto ch = Lock(data)) ch->HandleLow();
  }
};

Channel::Channel(Runtime* rt, GstWebRTCDataChannel* dc, std::shared_ptr<ConnLink> link, base::Logger log,
                 size_t max_queue, bool opened_here)
    : rt_(rt),
      dc_(static_cast<GstWebRTCDataChannel*>(g_object_ref(dc))),
      link_(std::move(link)),
      log_(std::move(log)),
      max_queue_(max_queue),
      opened_here_(opened_here),
      label_(ReadLabel(dc)) {}

std::shared_ptr<Channel> Channel::Wrap(Runtime* rt, GstWebRTCDataChannel* dc, std::shared_ptr<ConnLink> link,
                                       base::Logger log, size_t max_queue, bool opened_here) {
  std::shared_ptr<Channel> ch(new Channel(rt, dc, std::move(link), std::move(log), max_queue, opened_here));
  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(dc, signal, cb, new Weak(ch), FreeWeak, GConnectFlags(0));
  };
  connect("on-open", G_CALLBACK(ChannelSignals::Open));
  connect("on-close", G_CALLBACK(ChannelSignals::Close));
  connect("on-error", G_CALLBACK(ChannelSignals::Error));
  connect("on-message-data", G_CALLBACK(ChannelSignals::Data));
  connect("on-message-string", G_CALLBACK(ChannelSignals::Text));
  connect("on-buffered-amount-low", G_CALLBACK(ChannelSignals::Low));
  // Read after connecting, so that an open or close in between is not missed
  // (a second report of either is ignored).
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(dc, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    // Already open (a channel the far side opened): OnOpen runs at once.
    ch->open_ = true;
    ch->log_.Debug("data channel open", {{"label", ch->label_}, {"stream", ch->StreamId()}});
  } else if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
    ch->MarkClosed(true);
    ch->stack_closed_ = true;
  }
  return ch;
}

Channel::~Channel() {
  // Released on the loop: the last reference to a webrtcbin object is never
  // dropped on a thread of the stack or in the middle of a teardown.
  GstWebRTCDataChannel* dc = dc_;
  rt_->Post([dc, link = link_] { link->Retire(dc); });
}

namespace {
bool InFlight(GstWebRTCDataChannel* dc) {
  guint64 n = 0;
  g_object_get(dc, "buffered-amount", &n, nullptr);
  return n > 0;
}
}  // namespace

void ConnLink::Retire(GstWebRTCDataChannel* dc) {
  if (gone) {  // the pipeline has stopped (or stops on this loop before anything else runs)
    g_object_unref(dc);
    return;
  }
  std::erase_if(retired_, [](GstWebRTCDataChannel* kept) {
    if (InFlight(kept)) return false;
    g_object_unref(kept);
    return true;
  });
  if (InFlight(dc)) {
    retired_.push_back(dc);
  } else {
    g_object_unref(dc);
  }
}

void ConnLink::ReleaseRetired() {
  for (auto* dc : retired_) g_object_unref(dc);
  retired_.clear();
}

ConnLink::~ConnLink() { ReleaseRetired(); }

uint64_t Channel::BufferedAmount() {
  guint64 n = 0;
  g_object_get(dc_, "buffered-amount", &n, nullptr);
  return n;
}

void Channel::OnBufferedAmountLow(uint64_t threshold, std::function<void()> callback) {
  {
    std::lock_guard lk(mu_);
    if (finished_) return;
    on_low_ = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
  }
  // webrtcbin signals when the amount falls from above the threshold to it
  // or below, as the contract has it.
  g_object_set(dc_, "buffered-amount-low-threshold", static_cast<guint64>(threshold), nullptr);
}

base::Status Channel::Send(std::string_view message) {
  // An oversized message is more than the stack carries.
  if (message.size() > kMaxMessage) {
    return base::Fail(base::Format("data channel %q: a message of %d bytes is over the limit of %d bytes", label_,
                                   message.size(), kMaxMessage));
  }
  std::lock_guard lk(send_mu_);
  if (closed_) return base::Fail(base::Format("data channel %q is closed", label_));
  if (!open_) return base::Fail(base::Format("data channel %q is not open yet", label_));
  if (message.empty() && !empty_form_) {
    // webrtcbin sends an empty message when given no bytes at all, in a form
    // that needs mending on its way to the association (see
    // EmptyToProtocolForm); without the mending it would end the channel.
    gint id = -1;
    g_object_get(dc_, "id", &id, nullptr);
    if (id < 0 || link_->gone || !SendEmptyInProtocolForm(link_->webrtc, static_cast<guint>(id)))
      return base::Fail(base::Format("data channel %q: an empty message cannot be sent on it", label_));
    empty_form_ = true;
  }
  GBytes* bytes = message.empty() ? nullptr : g_bytes_new(message.data(), message.size());
  GError* err = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(dc_, bytes, &err);
  if (bytes) g_bytes_unref(bytes);
  if (!ok) {
    std::string why = err && err->message ? err->message : "refused by the stack";
    g_clear_error(&err);
    return base::Fail(base::Format("send on data channel %q: %s", label_, why));
  }
  // What the association is given: an empty message is one byte there.
  sent_bytes_ += message.empty() ? 1 : message.size();
  return base::Ok();
}

base::Status Channel::Close() {
  if (MarkClosed(false)) CloseStack();
  return base::Ok();
}

void Channel::OnClose(std::function<void()> callback) {
  {
    std::lock_guard lk(mu_);
    if (!finished_) {
      on_close_ = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

void Channel::OnMessage(std::function<void(std::string_view)> callback) {
  std::lock_guard lk(mu_);
  if (finished_) return;
  on_message_ = callback ? std::make_shared<const std::function<void(std::string_view)>>(std::move(callback)) : nullptr;
  ScheduleLocked();
}

void Channel::OnOpen(std::function<void()> callback) {
  {
    std::lock_guard lk(mu_);
    // A channel that opened and has closed since opened all the same: the far
    // side may close a new channel before its opener has asked.
    if (finished_ && !open_) return;
    if (!finished_ && (!open_ || open_pending_)) {
      on_open_ = std::move(callback);
      ScheduleLocked();
      return;
    }
  }
  if (callback) callback();
}

bool Channel::IsOpen() const { return open_ && !closed_; }

void Channel::ConnectionGone() {
  {
    std::lock_guard lk(send_mu_);
    MarkClosed(false);
  }
  ReleaseEndWait();
}

void Channel::HandleOpen() {
  {
    std::lock_guard lk(mu_);
    if (open_ || closed_) return;
    open_ = true;
    open_pending_ = true;
    ScheduleLocked();
  }
  log_.Debug("data channel open", {{"label", label_}, {"stream", StreamId()}});
}

int Channel::StreamId() const {
  gint id = -1;
  g_object_get(dc_, "id", &id, nullptr);
  return id;
}

void Channel::HandleClose() {
  log_.Debug("data channel stream closed", {{"label", label_}, {"stream", StreamId()}});
  MarkClosed(true);
  stack_closed_ = true;
  link_->StackClosed();
  ReleaseEndWait();
}

void Channel::ReleaseEndWait() {
  // On the loop, where the wait lives; it no longer has anything to wait for.
  rt_->Post([self = shared_from_this()] { self->CancelEndWait(); });
}

void Channel::HandleError(const std::string& why) {
  log_.Warn("data channel error", {{"label", label_}, {"err", why}});
  if (MarkClosed(true)) CloseStack();
  stack_closed_ = true;
  link_->StackClosed();
  ReleaseEndWait();
}

void Channel::HandleMessage(GBytes* bytes) {
  // Kept as the stack made it: the bytes are not copied.
  Bytes msg(bytes);
  size_t size = msg.view().size();
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (queued_bytes_ + size <= max_queue_) {
      queue_.push_back(std::move(msg));
      queued_bytes_ += size;
      ScheduleLocked();
      return;
    }
    // The handler is hopelessly behind: the channel goes, the others of the
    // connection stay.
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    close_pending_ = true;
    ScheduleLocked();
  }
  log_.Warn("data channel receive queue full; closing", {{"label", label_}, {"limit", max_queue_}});
  CloseStack();
}

void Channel::HandleText(const char* text) {
  std::string_view t = text ? text : "";
  if (link_->far_closes_by_opener && t == kCloseRequest) {
    // The far side closes a channel this side opened: everything it sent
    // came before the request, and the reset is this side's to make.
    if (opened_here_ && MarkClosed(true)) CloseStack();
    return;
  }
  if (link_->far_answers_end) {
    if (t == kEndMessage) {
      // Everything sent before it has left the stack and waits here, where
      // a reset of the stream no longer drops it: the far side may close.
      // Answered also when this side is closing: the far side waits for it.
      rt_->Post([self = shared_from_this()] {
        if (self->link_->gone) return;
        GError* err = nullptr;
        if (!gst_webrtc_data_channel_send_string_full(self->dc_, kEndAnswer, &err)) g_clear_error(&err);
      });
      return;
    }
    if (t == kEndAnswer) {
      end_answered_ = true;
      rt_->Post([self = shared_from_this()] {
        if (self->end_sent_) self->CloseWhenSent(std::chrono::steady_clock::now() + kCloseDrainLimit);
      });
      return;
    }
  }
  HandleMessage(g_bytes_new(t.data(), t.size()));
}

void Channel::HandleLow() {
  {
    std::lock_guard lk(mu_);
    if (finished_ || !on_low_ || low_pending_) return;
    low_pending_ = true;
  }
  rt_->pool().Submit([self = shared_from_this()] {
    std::shared_ptr<const std::function<void()>> cb;
    {
      std::lock_guard lk(self->mu_);
      self->low_pending_ = false;
      if (!self->finished_) cb = self->on_low_;
    }
    if (cb) (*cb)();
  });
}

bool Channel::MarkClosed(bool deliver) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  closed_ = true;
  if (!deliver) {
    // The agent's own decision: what arrived and was not handled yet is not
    // wanted any more.
    queue_.clear();
    queued_bytes_ = 0;
  }
  close_pending_ = true;
  ScheduleLocked();
  return true;
}

void Channel::ScheduleLocked() {
  if (scheduled_) return;
  // The close waits for the messages before it, also while nobody has
  // taken them yet: the far side may send all and close before this side
  // has attached its handler.
  bool work = (open_pending_ && on_open_) || (!queue_.empty() && on_message_) ||
              (close_pending_ && (queue_.empty() || on_message_));
  if (!work) return;
  scheduled_ = true;
  rt_->pool().Submit([self = shared_from_this()] { self->Deliver(); });
}

void Channel::Deliver() {
  for (int i = 0; i < kDeliverBatch; ++i) {
    std::unique_lock lk(mu_);
    if (open_pending_ && on_open_) {
      open_pending_ = false;
      auto cb = std::move(on_open_);
      on_open_ = nullptr;
      lk.unlock();
      cb();
      continue;
    }
    open_pending_ = false;  // nobody waits for it: a later OnOpen runs at once
    if (!queue_.empty() && on_message_) {
      Bytes msg = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= msg.view().size();
      auto cb = on_message_;
      lk.unlock();
      (*cb)(msg.view());
      continue;
    }
    if (close_pending_ && queue_.empty()) {
      // The close callback comes after every message handed over; then the
      // channel lets go of every callback, and of what they hold.
      close_pending_ = false;
      finished_ = true;
      auto cb = std::move(on_close_);
      on_close_ = nullptr;
      on_message_.reset();
      on_open_ = nullptr;
      on_low_.reset();
      queue_.clear();
      queued_bytes_ = 0;
      lk.unlock();
      if (cb) cb();
      continue;
    }
    scheduled_ = false;
    return;
  }
  rt_->pool().Submit([self = shared_from_this()] { self->Deliver(); });
}

void Channel::CloseStack() {
  rt_->Post([self = shared_from_this()] { self->CloseWhenSent(std::chrono::steady_clock::now() + kCloseDrainLimit); });
}

void Channel::CloseWhenSent(std::chrono::steady_clock::time_point deadline) {
  if (link_->gone || stack_close_asked_) return;
  const bool in_time = std::chrono::steady_clock::now() < deadline;
  if (!opened_here_ && link_->far_closes_by_opener && !link_->stopping && !stack_closed_) {
    if (close_asked_) {
      if (in_time) return;  // the far side's reset or the deadline comes back here
      log_.Warn("the far side did not close the data channel when asked; closing it here", {{"label", label_}});
      return FinishClose();
    }
    bool sent = false;
    {
      // After every Send that got past the closed check.
      std::lock_guard lk(send_mu_);
      GError* err = nullptr;
      sent = gst_webrtc_data_channel_send_string_full(dc_, kCloseRequest, &err);
      g_clear_error(&err);
    }
    if (sent) {
      close_asked_ = true;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      end_wait_ = After(static_cast<guint>(std::max<int64_t>(left.count(), 1)), deadline);
      return;
    }
    // A channel that can send nothing any more is reset here.
  }
  if (sent_bytes_.load() > 0 && !stack_closed_ && in_time) {
    if (link_->far_answers_end) {
      if (end_answered_) return FinishClose();
      if (end_sent_) return;  // the answer, the far side's close or the deadline comes back here
      bool sent = false;
      {
        // After every Send that got past the closed check: nothing follows
        // the end message.
        std::lock_guard lk(send_mu_);
        GError* err = nullptr;
        sent = gst_webrtc_data_channel_send_string_full(dc_, kEndMessage, &err);
        g_clear_error(&err);
      }
      if (sent) {
        end_sent_ = true;
        // The wait holds the channel, which its users may have dropped.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        end_wait_ = After(static_cast<guint>(std::max<int64_t>(left.count(), 1)), deadline);
        return;
      }
    } else {
      gint id = -1;
      g_object_get(dc_, "id", &id, nullptr);
      auto sent = id >= 0 ? StreamBytesSent(link_->webrtc, static_cast<guint>(id)) : std::nullopt;
      if (sent && *sent < sent_bytes_.load()) {
        g_source_unref(After(kCloseDrainPollMs, deadline));
        return;
      }
    }
  }
  if (!in_time && !stack_closed_)
    log_.Warn("data channel closed before the far side took everything sent on it", {{"label", label_}});
  FinishClose();
}

void Channel::FinishClose() {
  stack_close_asked_ = true;
  CancelEndWait();
  gst_webrtc_data_channel_close(dc_);
}

void Channel::CancelEndWait() {
  if (!end_wait_) return;
  g_source_destroy(end_wait_);
  g_source_unref(end_wait_);
  end_wait_ = nullptr;
}

GSource* Channel::After(guint ms, std::chrono::steady_clock::time_point deadline) {
  struct Again {
    std::shared_ptr<Channel> self;
    std::chrono::steady_clock::time_point deadline;
  };
  GSource* timer = g_timeout_source_new(ms);
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<Again*>(p);
        a->self->CloseWhenSent(a->deadline);
        return G_SOURCE_REMOVE;
      },
      new Again{shared_from_this(), deadline}, [](gpointer p) { delete static_cast<Again*>(p); });
  g_source_attach(timer, rt_->context());
  return timer;
}

}  // namespace quenlor::rtc
