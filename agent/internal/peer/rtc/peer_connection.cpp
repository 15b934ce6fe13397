// A peer connection over one webrtcbin in a pipeline of its own. Every call
// into webrtcbin runs on the runtime's loop; what webrtcbin reports arrives
// on its threads and goes to the connection's serial executor, which runs
// the user's callbacks in order on the callback pool.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/sctptransport.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/internal/peer/rtc/channel.h"
#include "agent/internal/peer/rtc/ice_servers.h"
#include "agent/internal/peer/rtc/reset_gate.h"
#include "agent/internal/peer/rtc/rtc.h"
#include "agent/internal/peer/rtc/runtime.h"
#include "agent/internal/peer/rtc/sctp_ids.h"
#include "agent/internal/peer/rtc/shutdown.h"
#include "agent/internal/peer/rtc/video_track.h"
#include "pkg/base/format.h"

namespace quenlor::rtc {

std::string_view Name(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    case State::Closed: return "closed";
  }
  return "unknown";
}

std::string_view Name(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Completed: return "completed";
    case IceState::Failed: return "failed";
    case IceState::Disconnected: return "disconnected";
    case IceState::Closed: return "closed";
  }
  return "unknown";
}

namespace {

using namespace std::chrono_literals;

// How long an SDP operation waits for webrtcbin's answer. It answers in well
// under a second (the first connection of the process makes a certificate);
// this only keeps a caller from hanging on a stack that never does.
constexpr auto kSdpWait = 30s;

State FromGst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return State::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return State::Closed;
  }
  return State::Failed;
}

IceState FromGst(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceState::Closed;
  }
  return IceState::Failed;
}

std::string TakeError(GError* err, std::string_view fallback) {
  std::string s = err && err->message ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return s;
}

/// What a promise of webrtcbin's answered; filled on webrtcbin's thread.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;       // the connection closed meanwhile
  GstStructure* reply = nullptr;  // owned; null for an empty answer
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;

  ~Waiter() {
    if (reply) gst_structure_free(reply);
  }
};

void PromiseChanged(GstPromise* p, gpointer data) {
  auto& w = *static_cast<std::shared_ptr<Waiter>*>(data);
  GstPromiseResult r = gst_promise_wait(p);
  const GstStructure* reply = r == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
  std::lock_guard lk(w->mu);
  w->result = r;
  if (reply) w->reply = gst_structure_copy(reply);
  w->done = true;
  w->cv.notify_all();
}

void FreeWaiter(gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); }

/// The mid of each media section of an SDP, in order ("" where none).
std::vector<std::string> Mids(const GstSDPMessage* msg) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(msg, i), "mid");
    mids.emplace_back(mid ? mid : "");
  }
  return mids;
}

// The session attribute by which a description says that its side runs
// this adapter, which answers the end message of a closing data channel
// (channel.cpp). Other stacks ignore an attribute they do not know.
constexpr const char* kEndAttr = "x-quenlor-channel-end";
constexpr const char* kEndAttrValue = "answer";
// The one by which it says that it leaves the close of a channel to the
// side that opened it and closes one when the other side asks
// (Channel::CloseWhenSent).
constexpr const char* kCloseAttr = "x-quenlor-channel-close";
constexpr const char* kCloseAttrValue = "by-opener";

std::string SdpText(const GstWebRTCSessionDescription* desc) {
  if (!desc || !desc->sdp) return "";
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

class Connection;
using WeakConn = std::weak_ptr<Connection>;

void FreeWeakConn(gpointer data, GClosure*) { delete static_cast<WeakConn*>(data); }

class Connection final : public PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Runtime* rt, base::Logger log, size_t max_queue)
      : rt_(rt), log_(std::move(log)), max_queue_(max_queue), link_(std::make_shared<ConnLink>()),
        events_(rt->pool()) {}

  ~Connection() override {
    // Nobody holds the connection any more: take it down without reporting
    // it (this may run on a thread of the stack; ShutDown does not wait).
    if (pipe_) ShutDown(rt_, pipe_, LiveChannels(), link_, connected_);
  }

  /// On the loop: makes the pipeline and its webrtcbin and starts them.
  base::Status Build(const Config& cfg);

  base::Result<std::string> CreateOffer() override { return CreateSdp("create-offer", "offer"); }
  base::Result<std::string> CreateAnswer() override { return CreateSdp("create-answer", "answer"); }
  base::Status SetLocalDescription(SdpType type, const std::string& sdp) override {
    return SetDescription("set-local-description", type, sdp, true);
  }
  base::Status SetRemoteDescription(SdpType type, const std::string& sdp) override {
    return SetDescription("set-remote-description", type, sdp, false);
  }
  std::string LocalDescription() override;
  base::Status AddIceCandidate(const std::string& candidate, const std::string& sdp_mid,
                               uint32_t sdp_mline_index) override;
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) override;
  base::Result<std::shared_ptr<VideoTrack>> AddVideoTrack() override;
  base::Status ReceiveVideo(std::function<void(std::string frame)> callback) override;

  void OnIceCandidate(std::function<void(const Candidate&)> cb) override {
    std::lock_guard lk(mu_);
    if (!finished_) on_candidate_ = std::move(cb);
  }
  void OnConnectionState(std::function<void(State)> cb) override {
    std::lock_guard lk(mu_);
    if (!finished_) on_state_ = std::move(cb);
  }
  void OnIceConnectionState(std::function<void(IceState)> cb) override {
    std::lock_guard lk(mu_);
    if (!finished_) on_ice_state_ = std::move(cb);
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> cb) override {
    std::lock_guard lk(mu_);
    if (!finished_) on_channel_ = std::move(cb);
  }

  void Close() override;

  // From webrtcbin's signals, on its threads.
  void HandleCandidate(guint mline, const char* candidate);
  void HandleState();
  /// One of the two sources changed: webrtcbin's own state, or the data
  /// channels' ICE transport's. Neither handler may read the other object:
  /// webrtcbin may hold its lock while the transport reports.
  void HandleIceState(std::optional<GstWebRTCICEConnectionState> collated,
                      std::optional<GstWebRTCICEConnectionState> transport);
  void HandleChannel(GstWebRTCDataChannel* dc);
  /// A media pad of webrtcbin appeared (on a thread of the stack).
  void HandleMediaPad(GstPad* pad);
  /// An access unit of the received video (on a thread of the stack).
  void HandleFrame(std::string frame);

 private:
  /// Emits an action with a promise on the loop and waits for its answer.
  base::Result<std::shared_ptr<Waiter>> Promise(std::string_view what,
                                                std::function<void(GstElement*, GstPromise*)> emit);
  base::Result<std::string> CreateSdp(const char* action, const char* field);
  base::Status SetDescription(const char* action, SdpType type, const std::string& sdp, bool local);
  /// On the loop: follows the ICE transport of the data channels once it
  /// exists (see HandleIceState).
  void WatchDataTransport();

  std::vector<std::shared_ptr<Channel>> LiveChannels();
  void ReportState(State s);

  Runtime* const rt_;
  const base::Logger log_;
  const size_t max_queue_;
  const std::shared_ptr<ConnLink> link_;
  Serial events_;  // the user's callbacks, in order

  // Set by Build; webrtcbin is owned by the pipeline, whose reference
  // Close hands to the shutdown.
  GstElement* webrtc_ = nullptr;
  std::atomic<bool> connected_{false};  // as webrtcbin last reported
  std::atomic<int> collated_ice_state_{GST_WEBRTC_ICE_CONNECTION_STATE_NEW};  // webrtcbin's
  std::atomic<int> data_ice_state_{-1};  // the data channels' ICE transport's, once known
  bool watching_data_ = false;           // loop only
  bool video_out_ = false;               // loop only: a video track was added
  std::atomic<int> video_mline_{-1};     // the sending video section, once there is one

  std::mutex mu_;  // guards everything below
  GstElement* pipe_ = nullptr;
  bool closing_ = false;   // Close has begun: reports of the stack are ignored
  bool finished_ = false;  // closed was reported: callbacks are dropped
  std::optional<State> state_;
  std::optional<IceState> ice_state_;
  std::vector<std::string> local_mids_;
  std::vector<std::weak_ptr<Channel>> channels_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
  std::function<void(const Candidate&)> on_candidate_;
  std::function<void(State)> on_state_;
  std::function<void(IceState)> on_ice_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<void(std::string)> on_frame_;
};

std::shared_ptr<Connection> LockConn(gpointer data) { return static_cast<WeakConn*>(data)->lock(); }

struct ConnSignals {
  static void Candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    if (auto c = LockConn(data)) c->HandleCandidate(mline, candidate);
  }
  static void State(GstElement*, GParamSpec*, gpointer data) {
    if (auto c = LockConn(data)) c->HandleState();
  }
  static void IceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto c = LockConn(data);
    if (!c) return;
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    c->HandleIceState(s, std::nullopt);
  }
  static void TransportState(GObject* transport, GParamSpec*, gpointer data) {
    auto c = LockConn(data);
    if (!c) return;
    GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(transport, "state", &s, nullptr);
    c->HandleIceState(std::nullopt, s);
  }
  static void Channel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
    if (auto c = LockConn(data)) c->HandleChannel(dc);
  }
  static void PadAdded(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (auto c = LockConn(data)) c->HandleMediaPad(pad);
  }
  static GstFlowReturn NewSample(GstElement* sink, gpointer data) {
    GstSample* sample = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &sample);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    std::string frame;
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      frame.assign(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    if (auto c = LockConn(data)) c->HandleFrame(std::move(frame));
    return GST_FLOW_OK;
  }
};

// The H.264 format a receiving side offers: packetization mode 1 and the
// constrained baseline profile that every decoder takes.
constexpr const char* kH264RecvCaps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1";

/// The pipeline's messages: errors and warnings are logged, everything is
/// dropped at once so that nothing piles up on a bus nobody reads.
struct BusLog {
  base::Logger log;
  static GstBusSyncReply Sync(GstBus*, GstMessage* msg, gpointer data) {
    auto* self = static_cast<BusLog*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
      GError* err = nullptr;
      gchar* debug = nullptr;
      bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
      if (error) {
        gst_message_parse_error(msg, &err, &debug);
      } else {
        gst_message_parse_warning(msg, &err, &debug);
      }
      std::string why = TakeError(err, "unknown");
      std::string where = debug ? debug : "";
      g_free(debug);
      self->log.Log(error ? base::Level::Error : base::Level::Warn, "webrtc stack reports a problem",
                    {{"err", why}, {"debug", where}});
    }
    return GST_BUS_DROP;
  }
  static void Free(gpointer data) { delete static_cast<BusLog*>(data); }
};

void AddLocalAddress(NiceAgent* agent, const std::string& addr, const base::Logger& log) {
  NiceAddress a;
  nice_address_init(&a);
  if (!nice_address_set_from_string(&a, addr.c_str())) {
    log.Warn("ignoring a local address that is not an IP address", {{"address", addr}});
    return;
  }
  nice_agent_add_local_address(agent, &a);
}

base::Status Connection::Build(const Config& cfg) {
  pipe_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe_ || !webrtc_) {
    if (webrtc_) gst_object_unref(webrtc_);
    if (pipe_) gst_object_unref(pipe_);
    pipe_ = webrtc_ = nullptr;
    return base::Fail("WebRTC stack: cannot make a webrtcbin element");
  }
  AssignSctpIds(webrtc_);
  // Every section on one transport, as browsers offer them: one ICE and
  // DTLS session for the whole connection, whatever media it carries.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipe_), webrtc_);
  link_->webrtc = webrtc_;

  // libnice gathers no loopback candidates unless it is given the addresses,
  // and it asks the router for a port mapping unless told not to.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  NiceAgent* agent = nullptr;
  if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    g_object_set(agent, "upnp", FALSE, nullptr);
    // Keep-alives that want an answer: without them a far side that vanishes
    // (a phone that loses its network, a killed browser) never fails its
    // connection, and its session would stay in the table for good.
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    if (!cfg.local_addresses.empty()) {
      for (const auto& addr : cfg.local_addresses) AddLocalAddress(agent, addr, log_);
    } else {
      GList* ips = nice_interfaces_get_local_ips(TRUE);
      for (GList* l = ips; l; l = l->next) AddLocalAddress(agent, static_cast<const char*>(l->data), log_);
      g_list_free_full(ips, g_free);
    }
    g_object_unref(agent);
  } else {
    log_.Warn("the ICE agent is not libnice: local addresses and UPnP left to its defaults");
  }
  if (ice) g_object_unref(ice);

  IceServerUrls urls = WebrtcbinIceUrls(cfg.ice_servers);
  for (const auto& why : urls.skipped) log_.Warn("ignoring an ICE server", {{"reason", why}});
  if (!urls.stun.empty()) g_object_set(webrtc_, "stun-server", urls.stun.c_str(), nullptr);
  for (size_t i = 0; i < urls.turn.size(); ++i) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", urls.turn[i].c_str(), &ok);
    // The URL holds the credential: only its position is logged.
    if (!ok) log_.Warn("the stack refused a TURN server", {{"index", i}});
  }

  auto connect = [&](const char* signal, GCallback cb) {
    g_signal_connect_data(webrtc_, signal, cb, new WeakConn(weak_from_this()), FreeWeakConn, GConnectFlags(0));
  };
  connect("on-ice-candidate", G_CALLBACK(ConnSignals::Candidate));
  connect("notify::connection-state", G_CALLBACK(ConnSignals::State));
  connect("notify::ice-connection-state", G_CALLBACK(ConnSignals::IceState));
  connect("on-data-channel", G_CALLBACK(ConnSignals::Channel));
  link_->reset_gate = std::make_shared<ResetGate>(log_);
  link_->reset_gate->Attach(webrtc_);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_));
  gst_bus_set_sync_handler(bus, BusLog::Sync, new BusLog{log_}, BusLog::Free);
  gst_object_unref(bus);

  if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(pipe_);
    pipe_ = webrtc_ = nullptr;
    return base::Fail("WebRTC stack: cannot start webrtcbin");
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Waiter>> Connection::Promise(std::string_view what,
                                                          std::function<void(GstElement*, GstPromise*)> emit) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu_);
    if (closing_) return base::Fail("the connection is closed");
    std::erase_if(waiters_, [](const auto& p) { return p.expired(); });
    waiters_.push_back(w);
  }
  GstPromise* p = gst_promise_new_with_change_func(PromiseChanged, new std::shared_ptr<Waiter>(w), FreeWaiter);
  rt_->Post([self = shared_from_this(), p, emit = std::move(emit)] {
    if (self->link_->gone) {
      gst_promise_interrupt(p);
    } else {
      emit(self->webrtc_, p);
    }
    gst_promise_unref(p);
  });
  std::unique_lock lk(w->mu);
  if (!w->cv.wait_for(lk, kSdpWait, [&] { return w->done || w->cancelled; })) {
    return base::Fail(base::Format("%s: the WebRTC stack did not answer within %s", what, kSdpWait));
  }
  if (w->cancelled || w->result != GST_PROMISE_RESULT_REPLIED) return base::Fail("the connection is closed");
  if (w->reply && gst_structure_has_field(w->reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(w->reply, "error", G_TYPE_ERROR, &err, nullptr);
    return base::Fail(std::string(what) + ": " + TakeError(err, "failed"));
  }
  return w;
}

base::Result<std::string> Connection::CreateSdp(const char* action, const char* field) {
  auto w = Promise(action, [action](GstElement* webrtc, GstPromise* p) {
    g_signal_emit_by_name(webrtc, action, nullptr, p);
  });
  if (!w) return base::Fail(w.error());
  GstWebRTCSessionDescription* desc = nullptr;
  if ((*w)->reply) gst_structure_get((*w)->reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (!desc) return base::Fail(base::Format("%s: the stack gave no description", action));
  if (desc->sdp) {
    gst_sdp_message_add_attribute(desc->sdp, kEndAttr, kEndAttrValue);
    gst_sdp_message_add_attribute(desc->sdp, kCloseAttr, kCloseAttrValue);
    // The stack names no stream or track before the first picture has
    // passed the payloader; the far side learns both here.
    const int video = video_mline_;
    if (video >= 0 && static_cast<guint>(video) < gst_sdp_message_medias_len(desc->sdp)) {
      auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(desc->sdp, static_cast<guint>(video)));
      if (!gst_sdp_media_get_attribute_val(m, "msid")) gst_sdp_media_add_attribute(m, "msid", "emulator video");
    }
  }
  std::string sdp = SdpText(desc);
  gst_webrtc_session_description_free(desc);
  return sdp;
}

base::Status Connection::SetDescription(const char* action, SdpType type, const std::string& sdp, bool local) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg) != GST_SDP_OK ||
      gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return base::Fail("not a usable SDP description");
  }
  std::vector<std::string> mids = Mids(msg);
  const bool answers_end = g_strcmp0(gst_sdp_message_get_attribute_val(msg, kEndAttr), kEndAttrValue) == 0;
  const bool closes_by_opener = g_strcmp0(gst_sdp_message_get_attribute_val(msg, kCloseAttr), kCloseAttrValue) == 0;
  GstWebRTCSDPType t = type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  auto desc = std::shared_ptr<GstWebRTCSessionDescription>(gst_webrtc_session_description_new(t, msg),
                                                           gst_webrtc_session_description_free);
  std::vector<std::string> old_mids;
  // Before the call, as the far side may close a channel as soon as the
  // association is up.
  const bool answered_end = link_->far_answers_end.load();
  const bool closed_by_opener = link_->far_closes_by_opener.load();
  if (!local) {
    link_->far_answers_end = answers_end;
    link_->far_closes_by_opener = closes_by_opener;
  }
  if (local) {
    // Before the call: webrtcbin gathers candidates as soon as it has the
    // description, and each is sent with its section's mid.
    std::lock_guard lk(mu_);
    old_mids = std::exchange(local_mids_, std::move(mids));
  }
  auto w = Promise(action, [action, desc](GstElement* webrtc, GstPromise* p) {
    g_signal_emit_by_name(webrtc, action, desc.get(), p);
  });
  if (!w) {
    if (local) {
      std::lock_guard lk(mu_);
      local_mids_ = std::move(old_mids);
    } else {
      link_->far_answers_end = answered_end;
      link_->far_closes_by_opener = closed_by_opener;
    }
    return base::Fail(w.error());
  }
  rt_->Post([self = shared_from_this()] { self->WatchDataTransport(); });
  return base::Ok();
}

void Connection::WatchDataTransport() {
  if (watching_data_ || link_->gone) return;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
  if (!sctp) return;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  gst_object_unref(sctp);
  if (!dtls) return;
  GstWebRTCICETransport* ice = nullptr;
  g_object_get(dtls, "transport", &ice, nullptr);
  gst_object_unref(dtls);
  if (!ice) return;
  watching_data_ = true;
  g_signal_connect_data(ice, "notify::state", G_CALLBACK(ConnSignals::TransportState),
                        new WeakConn(weak_from_this()), FreeWeakConn, GConnectFlags(0));
  // What it reached before the watch began.
  WeakConn self = weak_from_this();
  ConnSignals::TransportState(G_OBJECT(ice), nullptr, &self);
  gst_object_unref(ice);
}

std::string Connection::LocalDescription() {
  std::string sdp;
  rt_->Call([&] {
    if (link_->gone || !webrtc_) return;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    sdp = SdpText(desc);
    if (desc) gst_webrtc_session_description_free(desc);
  });
  return sdp;
}

base::Status Connection::AddIceCandidate(const std::string& candidate, const std::string&, uint32_t sdp_mline_index) {
  std::string_view c = candidate;
  if (c.starts_with("a=")) c.remove_prefix(2);
  if (c.empty()) return base::Ok();
  if (!c.starts_with("candidate:")) return base::Fail(base::Format("not an ICE candidate: %q", candidate));
  {
    std::lock_guard lk(mu_);
    if (closing_) return base::Fail("the connection is closed");
  }
  rt_->Post([self = shared_from_this(), line = std::string(c), sdp_mline_index] {
    if (!self->link_->gone) g_signal_emit_by_name(self->webrtc_, "add-ice-candidate", sdp_mline_index, line.c_str());
  });
  return base::Ok();
}

base::Result<std::shared_ptr<DataChannel>> Connection::CreateDataChannel(const std::string& label) {
  base::Result<std::shared_ptr<DataChannel>> out = base::Fail("the connection is closed");
  rt_->Call([&] {
    if (link_->gone) return;
    GstWebRTCDataChannel* dc = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &dc);
    if (!dc) {
      out = base::Fail(base::Format("the WebRTC stack refused data channel %q", label));
      return;
    }
    auto ch = Channel::Wrap(rt_, dc, link_, log_, max_queue_, true);
    g_object_unref(dc);
    std::unique_lock lk(mu_);
    if (closing_) {
      // Too late for the shutdown's list: closed here instead.
      lk.unlock();
      ch->ConnectionGone();
      return;
    }
    std::erase_if(channels_, [](const auto& p) { return p.expired(); });
    channels_.push_back(ch);
    out = std::shared_ptr<DataChannel>(ch);
  });
  return out;
}

base::Result<std::shared_ptr<VideoTrack>> Connection::AddVideoTrack() {
  base::Result<std::shared_ptr<VideoTrack>> out = base::Fail("the connection is closed");
  rt_->Call([&] {
    GstElement* pipe = nullptr;
    {
      std::lock_guard lk(mu_);
      if (closing_ || link_->gone) return;
      pipe = pipe_;
    }
    if (video_out_) {
      out = base::Fail("the connection already has a video track");
      return;
    }
    std::optional<H264Section> sec = RemoteH264Section(webrtc_);
    if (!sec) {
      out = base::Fail("the offer has no video section with H.264");
      return;
    }

    out = AddH264Track(webrtc_, pipe, *sec);
    if (!out) return;
    video_out_ = true;
    video_mline_ = static_cast<int>(sec->mline);
  });
  return out;
}

base::Status Connection::ReceiveVideo(std::function<void(std::string frame)> callback) {
  base::Status out = base::Fail("the connection is closed");
  rt_->Call([&] {
    {
      std::lock_guard lk(mu_);
      if (closing_ || link_->gone) return;
      if (on_frame_) {
        out = base::Fail("the connection already receives video");
        return;
      }
      on_frame_ = std::move(callback);
    }
    GstCaps* caps = gst_caps_from_string(kH264RecvCaps);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &trans);
    gst_caps_unref(caps);
    if (!trans) {
      std::lock_guard lk(mu_);
      on_frame_ = nullptr;
      out = base::Fail("WebRTC stack: cannot add a video transceiver");
      return;
    }
    gst_object_unref(trans);
    g_signal_connect_data(webrtc_, "pad-added", G_CALLBACK(ConnSignals::PadAdded), new WeakConn(weak_from_this()),
                          FreeWeakConn, GConnectFlags(0));
    out = base::Ok();
  });
  return out;
}

void Connection::HandleMediaPad(GstPad* pad) {
  GstElement* pipe = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closing_ || !on_frame_) return;
    pipe = GST_ELEMENT(gst_object_ref(pipe_));
  }
  std::string missing;
  auto els = MakeElements({"rtph264depay", "appsink"}, &missing);
  if (els.empty()) {
    log_.Warn("cannot receive video", {{"err", base::Format("GStreamer element %q is not installed", missing)}});
    gst_object_unref(pipe);
    return;
  }
  GstElement *depay = els[0], *sink = els[1];
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(sink, "caps", caps, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
  gst_caps_unref(caps);
  g_signal_connect_data(sink, "new-sample", G_CALLBACK(ConnSignals::NewSample), new WeakConn(weak_from_this()),
                        FreeWeakConn, GConnectFlags(0));
  gst_bin_add_many(GST_BIN(pipe), depay, sink, nullptr);
  gst_element_link(depay, sink);
  gst_element_sync_state_with_parent(sink);
  gst_element_sync_state_with_parent(depay);
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  if (gst_pad_link(pad, in) != GST_PAD_LINK_OK)
    log_.Warn("cannot receive video", {{"err", "the media pad does not link"}});
  gst_object_unref(in);
  gst_object_unref(pipe);
}

void Connection::HandleFrame(std::string frame) {
  events_.Post([self = shared_from_this(), frame = std::move(frame)]() mutable {
    std::function<void(std::string)> cb;
    {
      std::lock_guard lk(self->mu_);
      if (self->closing_) return;
      cb = self->on_frame_;
    }
    if (cb) cb(std::move(frame));
  });
}

void Connection::HandleCandidate(guint mline, const char* candidate) {
  std::string_view c = candidate ? candidate : "";
  if (c.starts_with("a=")) c.remove_prefix(2);
  if (c.empty()) return;  // the end of gathering is not reported
  Candidate cand{std::string(c), "", mline};
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    if (mline < local_mids_.size()) cand.sdp_mid = local_mids_[mline];
  }
  events_.Post([self = shared_from_this(), cand = std::move(cand)] {
    std::function<void(const Candidate&)> cb;
    {
      std::lock_guard lk(self->mu_);
      if (self->closing_) return;
      cb = self->on_candidate_;
    }
    if (cb) cb(cand);
  });
}

void Connection::HandleState() {
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc_, "connection-state", &s, nullptr);
  State st = FromGst(s);
  connected_ = st == State::Connected;
  events_.Post([self = shared_from_this(), st] {
    {
      std::lock_guard lk(self->mu_);
      if (self->closing_) return;  // Close reports closed itself
    }
    self->ReportState(st);
  });
}

void Connection::ReportState(State st) {
  std::function<void(State)> cb;
  {
    std::lock_guard lk(mu_);
    if (finished_ || state_ == st) return;
    state_ = st;
    cb = on_state_;
  }
  if (cb) cb(st);
  if (st != State::Closed) return;
  // The last report: what the callbacks hold (often this connection's
  // owner) is let go.
  std::lock_guard lk(mu_);
  finished_ = true;
  on_candidate_ = nullptr;
  on_state_ = nullptr;
  on_ice_state_ = nullptr;
  on_channel_ = nullptr;
  on_frame_ = nullptr;
}

void Connection::HandleIceState(std::optional<GstWebRTCICEConnectionState> collated,
                                std::optional<GstWebRTCICEConnectionState> transport) {
  // webrtcbin collates the ICE state of its media transports only: for a
  // connection with data channels alone it stays "new". The data channels'
  // transport (the same one when bundled) then speaks for it.
  if (collated) collated_ice_state_ = *collated;
  if (transport) data_ice_state_ = *transport;
  int s = collated_ice_state_;
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_NEW && data_ice_state_ >= 0) s = data_ice_state_;
  IceState st = FromGst(static_cast<GstWebRTCICEConnectionState>(s));
  events_.Post([self = shared_from_this(), st] {
    std::function<void(IceState)> cb;
    {
      std::lock_guard lk(self->mu_);
      if (self->closing_ || self->finished_ || self->ice_state_ == st) return;
      self->ice_state_ = st;
      cb = self->on_ice_state_;
    }
    if (cb) cb(st);
  });
}

void Connection::HandleChannel(GstWebRTCDataChannel* dc) {
  // Wrapped here, on the stack's thread, so that no message that follows
  // the announcement is missed; it waits in the channel for its handler.
  auto ch = Channel::Wrap(rt_, dc, link_, log_, max_queue_, false);
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    std::erase_if(channels_, [](const auto& p) { return p.expired(); });
    channels_.push_back(ch);
  }
  events_.Post([self = shared_from_this(), ch] {
    std::function<void(std::shared_ptr<DataChannel>)> cb;
    {
      std::lock_guard lk(self->mu_);
      if (!self->closing_) cb = self->on_channel_;
    }
    if (cb) {
      cb(ch);
    } else {
      self->log_.Debug("closing a data channel nobody takes", {{"label", ch->Label()}});
      (void)ch->Close();
    }
  });
}

std::vector<std::shared_ptr<Channel>> Connection::LiveChannels() {
  std::vector<std::shared_ptr<Channel>> out;
  std::lock_guard lk(mu_);
  for (auto& w : channels_)
    if (auto c = w.lock()) out.push_back(std::move(c));
  channels_.clear();
  return out;
}

void Connection::Close() {
  GstElement* pipe = nullptr;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    pipe = std::exchange(pipe_, nullptr);
    for (auto& w : waiters_)
      if (auto s = w.lock()) waiters.push_back(std::move(s));
    waiters_.clear();
  }
  for (auto& w : waiters) {
    std::lock_guard lk(w->mu);
    w->cancelled = true;
    w->cv.notify_all();
  }
  if (pipe) ShutDown(rt_, pipe, LiveChannels(), link_, connected_);
  events_.Post([self = shared_from_this()] { self->ReportState(State::Closed); });
}

}  // namespace

base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Config& config) {
  auto rt = Runtime::Get();
  if (!rt) return base::Fail(rt.error());
  base::Logger log = config.log.handler() ? config.log : base::DefaultLogger();
  auto conn = std::make_shared<Connection>(*rt, log.Component("rtc"), config.max_receive_queue);
  base::Status built;
  (*rt)->Call([&] { built = conn->Build(config); });
  if (!built) return base::Fail(built.error());
  return std::shared_ptr<PeerConnection>(conn);
}

}  // namespace quenlor::rtc
