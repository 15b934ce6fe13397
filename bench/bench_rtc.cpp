// The WebRTC adapter: data channel throughput between two connections of
// this process over loopback, 16 KiB messages written through the framed
// writer (watermarks 1 MiB / 4 MiB), beside a bare webrtcbin pair driven by
// raw GStreamer calls moving the same bytes the same way in the same run
// (send while the buffered amount is below the high watermark, wait for the
// low-water signal otherwise). Both report MB/s and the CPU seconds per GB
// of the whole process (both ends); the ratios are printed at the end. And
// the time from the offer to the first open channel for the first and the
// second connection of the process (the first makes the DTLS certificate).
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/peer/rtc/rtc.h"
#include "pkg/wire/writer.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 16384;
constexpr size_t kPerIteration = 16u << 20;
constexpr uint64_t kLowWater = 1u << 20, kHighWater = 4u << 20;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

/// The rounds of one kind, kept for the summary. The stack's throughput on
/// loopback swings between rounds, for the adapter and the bare pair alike:
/// at times SCTP is held to about 13 MB/s (its acknowledgements seem to wait
/// for usrsctp's timer), at others it runs at several times that. So the
/// summary compares medians and the best rounds.
struct Figures {
  std::vector<double> mbps, cpu_per_gb;
  void Add(double seconds, double cpu, double bytes) {
    mbps.push_back(bytes / seconds / 1e6);
    cpu_per_gb.push_back(cpu / (bytes / 1e9));
  }
  static double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double MBps() const { return Median(mbps); }
  double CpuPerGB() const { return Median(cpu_per_gb); }
  double BestMBps() const { return mbps.empty() ? 0 : *std::max_element(mbps.begin(), mbps.end()); }
};
Figures g_adapter, g_bare;

/// Waits for a flag under a lock.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard lk(mu);
    set = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::milliseconds d = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return set; });
  }
};

// ---- through the adapter ----

struct AdapterPair {
  std::shared_ptr<rtc::PeerConnection> a, b;
  std::shared_ptr<rtc::DataChannel> out, in;
  std::atomic<size_t> received{0};
  double open_seconds = 0;  // from the offer to the channel open on the offering side
  Signal incoming, opened;

  bool Connect() {
    rtc::Config cfg;
    cfg.local_addresses = {"127.0.0.1"};
    auto pa = rtc::NewPeerConnection(cfg);
    auto pb = rtc::NewPeerConnection(cfg);
    if (!pa || !pb) return false;
    a = *pa;
    b = *pb;
    std::weak_ptr<rtc::PeerConnection> wa = a, wb = b;
    a->OnIceCandidate([wb](const rtc::Candidate& c) {
      if (auto p = wb.lock()) (void)p->AddIceCandidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
    });
    b->OnIceCandidate([wa](const rtc::Candidate& c) {
      if (auto p = wa.lock()) (void)p->AddIceCandidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
    });
    b->OnDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
      ch->OnMessage([this](std::string_view m) { received += m.size(); });
      in = ch;
      incoming.Set();
    });
    auto ch = a->CreateDataChannel("bench");
    if (!ch) return false;
    out = *ch;
    auto t0 = Clock::now();
    out->OnOpen([this] { opened.Set(); });
    auto offer = a->CreateOffer();
    if (!offer || !a->SetLocalDescription(rtc::SdpType::Offer, *offer) ||
        !b->SetRemoteDescription(rtc::SdpType::Offer, *offer))
      return false;
    auto answer = b->CreateAnswer();
    if (!answer || !b->SetLocalDescription(rtc::SdpType::Answer, *answer) ||
        !a->SetRemoteDescription(rtc::SdpType::Answer, *answer))
      return false;
    if (!opened.Wait()) return false;
    open_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return incoming.Wait();
  }
  ~AdapterPair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

// Made on first use and kept for the run, so that the rounds of both kinds
// alternate over the same connections.
AdapterPair* TheAdapterPair() {
  static AdapterPair* p = [] {
    auto* q = new AdapterPair;
    if (!q->Connect()) {
      delete q;
      return static_cast<AdapterPair*>(nullptr);
    }
    return q;
  }();
  return p;
}

void BM_AdapterThroughput(benchmark::State& state) {
  AdapterPair* p = TheAdapterPair();
  if (!p) {
    state.SkipWithError("connect failed");
    return;
  }
  static std::string data(kPerIteration, 'd');
  static auto writer = wire::NewWriterWatermarks(p->out, kLowWater, kHighWater);
  double cpu_start = CpuSeconds();
  for (auto _ : state) {
    size_t target = p->received + kPerIteration;
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    auto r = writer->Write(data);
    if (!r.ok()) {
      state.SkipWithError(r.err->message().c_str());
      return;
    }
    while (p->received < target) std::this_thread::sleep_for(100us);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    g_adapter.Add(s, CpuSeconds() - cpu0, double(kPerIteration));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
  state.counters["cpu_s_per_GB"] = (CpuSeconds() - cpu_start) / (double(kPerIteration) * state.iterations() / 1e9);
}

// ---- bare webrtcbin ----

struct BarePeer {
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  BarePeer* other = nullptr;
};

struct BarePair {
  BarePeer a, b;
  GstWebRTCDataChannel* out = nullptr;
  std::atomic<size_t> received{0};
  Signal opened, incoming;
  std::mutex low_mu;
  std::condition_variable low_cv;
  bool low = false;

  static void OnCandidate(GstElement*, guint mline, gchar* cand, gpointer data) {
    auto* self = static_cast<BarePeer*>(data);
    g_signal_emit_by_name(self->other->webrtc, "add-ice-candidate", mline, cand);
  }
  static void OnMessage(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    static_cast<BarePair*>(data)->received += g_bytes_get_size(bytes);
  }
  static void OnChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
    auto* self = static_cast<BarePair*>(data);
    g_signal_connect(dc, "on-message-data", G_CALLBACK(OnMessage), self);
    self->incoming.Set();
  }
  static void OnOpen(GstWebRTCDataChannel*, gpointer data) { static_cast<BarePair*>(data)->opened.Set(); }
  static void OnLow(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<BarePair*>(data);
    std::lock_guard lk(self->low_mu);
    self->low = true;
    self->low_cv.notify_all();
  }

  bool Make(BarePeer& p) {
    p.pipe = gst_pipeline_new(nullptr);
    p.webrtc = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(p.pipe), p.webrtc);
    GObject* ice = nullptr;
    g_object_get(p.webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
    g_object_unref(ice);
    g_signal_connect(p.webrtc, "on-ice-candidate", G_CALLBACK(OnCandidate), &p);
    return gst_element_set_state(p.pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  static GstWebRTCSessionDescription* Sdp(GstElement* webrtc, const char* action, const char* field) {
    GstPromise* pr = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, nullptr, pr);
    gst_promise_wait(pr);
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(gst_promise_get_reply(pr), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(pr);
    return desc;
  }
  static void Set(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* desc) {
    GstPromise* pr = gst_promise_new();
    g_signal_emit_by_name(webrtc, action, desc, pr);
    gst_promise_wait(pr);
    gst_promise_unref(pr);
  }

  bool Connect() {
    a.other = &b;
    b.other = &a;
    if (!Make(a) || !Make(b)) return false;
    g_signal_connect(b.webrtc, "on-data-channel", G_CALLBACK(OnChannel), this);
    g_signal_emit_by_name(a.webrtc, "create-data-channel", "bench", nullptr, &out);
    if (!out) return false;
    g_signal_connect(out, "on-open", G_CALLBACK(OnOpen), this);
    g_signal_connect(out, "on-buffered-amount-low", G_CALLBACK(OnLow), this);
    g_object_set(out, "buffered-amount-low-threshold", guint64(kLowWater), nullptr);
    GstWebRTCSessionDescription* offer = Sdp(a.webrtc, "create-offer", "offer");
    if (!offer) return false;
    Set(a.webrtc, "set-local-description", offer);
    Set(b.webrtc, "set-remote-description", offer);
    gst_webrtc_session_description_free(offer);
    GstWebRTCSessionDescription* answer = Sdp(b.webrtc, "create-answer", "answer");
    if (!answer) return false;
    Set(b.webrtc, "set-local-description", answer);
    Set(a.webrtc, "set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
    return opened.Wait() && incoming.Wait();
  }

  uint64_t Buffered() {
    guint64 n = 0;
    g_object_get(out, "buffered-amount", &n, nullptr);
    return n;
  }

  bool Send(const char* data, size_t size) {
    for (size_t off = 0; off < size; off += kMessage) {
      std::unique_lock lk(low_mu);
      while (Buffered() >= kHighWater) {
        low = false;
        if (!low_cv.wait_for(lk, 30s, [&] { return low; })) return false;
      }
      lk.unlock();
      GBytes* bytes = g_bytes_new(data + off, std::min(kMessage, size - off));
      gboolean ok = gst_webrtc_data_channel_send_data_full(out, bytes, nullptr);
      g_bytes_unref(bytes);
      if (!ok) return false;
    }
    return true;
  }

  ~BarePair() {
    if (out) g_object_unref(out);
    for (BarePeer* p : {&a, &b}) {
      if (!p->pipe) continue;
      gst_element_set_state(p->pipe, GST_STATE_NULL);
      gst_object_unref(p->pipe);
    }
  }
};

BarePair* TheBarePair() {
  static BarePair* p = [] {
    gst_init(nullptr, nullptr);
    auto* q = new BarePair;
    if (!q->Connect()) {
      delete q;
      return static_cast<BarePair*>(nullptr);
    }
    return q;
  }();
  return p;
}

void BM_BareWebrtcbinThroughput(benchmark::State& state) {
  BarePair* p = TheBarePair();
  if (!p) {
    state.SkipWithError("connect failed");
    return;
  }
  static std::string data(kPerIteration, 'd');
  double cpu_start = CpuSeconds();
  for (auto _ : state) {
    size_t target = p->received + kPerIteration;
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    if (!p->Send(data.data(), data.size())) {
      state.SkipWithError("send failed");
      return;
    }
    while (p->received < target) std::this_thread::sleep_for(100us);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    g_bare.Add(s, CpuSeconds() - cpu0, double(kPerIteration));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
  state.counters["cpu_s_per_GB"] = (CpuSeconds() - cpu_start) / (double(kPerIteration) * state.iterations() / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that the first connection is the process's first.
  double first = 0, second = 0;
  {
    AdapterPair p;
    if (p.Connect()) first = p.open_seconds;
  }
  {
    AdapterPair p;
    if (p.Connect()) second = p.open_seconds;
  }
  std::printf("offer to first open channel: first connection %.3f s, second %.3f s\n", first, second);

  // Rounds of the two kinds alternate, so that a change in the machine's
  // load touches both alike.
  constexpr int kRounds = 16;
  for (int i = 1; i <= kRounds; ++i) {
    std::string round = "/round:" + std::to_string(i);
    benchmark::RegisterBenchmark(("BM_AdapterThroughput" + round).c_str(), BM_AdapterThroughput)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_BareWebrtcbinThroughput" + round).c_str(), BM_BareWebrtcbinThroughput)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_adapter.mbps.empty() && !g_bare.mbps.empty()) {
    std::printf("16 KiB messages, medians of %zu rounds: adapter %.1f MB/s at %.1f CPU s/GB, bare webrtcbin %.1f MB/s "
                "at %.1f CPU s/GB\n",
                g_adapter.mbps.size(),
                g_adapter.MBps(), g_adapter.CpuPerGB(), g_bare.MBps(), g_bare.CpuPerGB());
    std::printf("best rounds: adapter %.1f MB/s, bare webrtcbin %.1f MB/s\n", g_adapter.BestMBps(), g_bare.BestMBps());
    std::printf("adapter/bare: throughput ratio %.2f of medians, %.2f of best rounds (target >= 0.90); CPU per GB "
                "ratio %.2f\n",
                g_adapter.MBps() / g_bare.MBps(), g_adapter.BestMBps() / g_bare.BestMBps(),
                g_adapter.CpuPerGB() / g_bare.CpuPerGB());
  }
  return 0;
}
