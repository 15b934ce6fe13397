// The emulator video stream. The NAL unit reader's throughput on a 60 s
// 6 Mb/s recording, beside GStreamer's h264parse on the same file
// (gst-launch-1.0 filesrc ! h264parse ! fakesink) in the same run; and the
// time from the fake recorder's write of a picture to its arrival at a
// receiving peer connection on loopback, through the emulator manager's
// stream (adb, the reader, the samples) and the WebRTC adapter's H.264
// track. The recorder plays a pre-made stream at 30 pictures a second, so
// no encoder time is in it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/nal.h"
#include "agent/internal/emulator/video_fake_test.h"
#include "agent/internal/peer/rtc/rtc.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/h264.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

/// The 60 s, 6 Mb/s recording, made once.
struct Recording {
  testsupport::TempDir dir;
  std::string path = dir.Join("screen.h264");
  size_t bytes = 0;
  Recording() {
    testsupport::H264Options o;
    o.frames = 1800;
    o.width = 368;
    o.height = 800;
    o.kbps = 6000;
    o.gop = 60;
    o.pattern = "snow";
    if (auto st = testsupport::MakeH264(path, o); !st) {
      std::fprintf(stderr, "make the recording: %s\n", st.error().what());
      std::exit(1);
    }
    bytes = base::ReadFile(path, 1u << 30).value_or("").size();
  }
};
Recording& TheRecording() {
  static Recording r;
  return r;
}

void BM_NalReader(benchmark::State& state) {
  const auto& rec = TheRecording();
  size_t units = 0;
  for (auto _ : state) {
    int fd = open(rec.path.c_str(), O_RDONLY | O_CLOEXEC);
    emulator::NalReader r(fd);
    for (;;) {
      auto u = r.Next();
      if (!u) break;
      ++units;
      benchmark::DoNotOptimize(u->bytes.data());
    }
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.bytes));
  state.counters["units"] = static_cast<double>(units / state.iterations());
}
BENCHMARK(BM_NalReader)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_GstH264Parse(benchmark::State& state) {
  const auto& rec = TheRecording();
  for (auto _ : state) {
    base::Command cmd;
    cmd.program = "gst-launch-1.0";
    cmd.args = {"-q", "filesrc", "location=" + rec.path, "!", "h264parse", "!", "fakesink"};
    auto out = base::RunCapture(cmd, 60s);
    if (!out || !out->status.ok()) state.SkipWithError("gst-launch-1.0 failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.bytes));
}
BENCHMARK(BM_GstH264Parse)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

/// Two connections of this process: "phone" offers and asks for video,
/// "agent" answers with the track.
struct Link {
  std::shared_ptr<rtc::PeerConnection> phone, agent;
  std::shared_ptr<rtc::VideoTrack> track;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  bool Connect() {
    rtc::Config c;
    c.local_addresses = {"127.0.0.1"};
    auto a = rtc::NewPeerConnection(c);
    auto b = rtc::NewPeerConnection(c);
    if (!a || !b) return false;
    phone = *a;
    agent = *b;
    std::weak_ptr<rtc::PeerConnection> wa = phone, wb = agent;
    phone->OnIceCandidate([wb](const rtc::Candidate& x) {
      if (auto p = wb.lock()) (void)p->AddIceCandidate(x.candidate, x.sdp_mid, x.sdp_mline_index);
    });
    agent->OnIceCandidate([wa](const rtc::Candidate& x) {
      if (auto p = wa.lock()) (void)p->AddIceCandidate(x.candidate, x.sdp_mid, x.sdp_mline_index);
    });
    if (!phone->ReceiveVideo([this](std::string) {
          {
            std::lock_guard lk(mu);
            arrivals.push_back(std::chrono::steady_clock::now());
          }
          cv.notify_all();
        }))
      return false;
    if (!phone->CreateDataChannel("ctl")) return false;
    auto offer = phone->CreateOffer();
    if (!offer || !phone->SetLocalDescription(rtc::SdpType::Offer, *offer) ||
        !agent->SetRemoteDescription(rtc::SdpType::Offer, *offer))
      return false;
    auto t = agent->AddVideoTrack();
    if (!t) return false;
    track = *t;
    auto answer = agent->CreateAnswer();
    return answer && agent->SetLocalDescription(rtc::SdpType::Answer, *answer) &&
           phone->SetRemoteDescription(rtc::SdpType::Answer, *answer);
  }
  ~Link() {
    if (phone) phone->Close();
    if (agent) agent->Close();
  }
};

std::vector<double> latencies_ms;

void BM_RecorderToPeer(benchmark::State& state) {
  constexpr size_t kPictures = 300;  // 10 s at 30 a second
  testsupport::TempDir dir;
  const std::string stream = dir.Join("s.h264");
  testsupport::H264Options o;
  o.frames = kPictures;
  o.width = 368;
  o.height = 800;
  o.kbps = 6000;
  o.gop = 60;
  o.pattern = "snow";
  if (!testsupport::MakeH264(stream, o)) return state.SkipWithError("make the stream");
  for (auto _ : state) {
    emulator::testing::FakeSdk sdk;
    emulator::testing::ListeningPort port;
    emulator::testing::FakeAdb adb;
    adb.stream_file = stream;
    adb.paced_times = sdk.dir().Join("written");
    emulator::testing::InstallAdb(sdk, adb);
    core::EmulatorEntry e;
    e.Name = "pixel";
    e.Platform = "android";
    e.StreamPort = port.port();
    emulator::Manager mgr({e}, base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn)));
    Link link;
    if (!link.Connect()) return state.SkipWithError("connect");
    base::Stop stop;
    std::thread task([&] {
      (void)mgr.StreamVideo(stop,
                            [&](std::string s, std::chrono::nanoseconds d) { (void)link.track->WriteSample(s, d); });
    });
    bool all;
    {
      std::unique_lock lk(link.mu);
      all = link.cv.wait_for(lk, 60s, [&] { return link.arrivals.size() >= kPictures; });
    }
    stop.Raise();
    task.join();
    if (!all) return state.SkipWithError("not every picture arrived");
    std::vector<int64_t> written;
    std::ifstream in(adb.paced_times);
    for (int64_t ns; in >> ns;) written.push_back(ns);
    std::lock_guard lk(link.mu);
    for (size_t i = 0; i < kPictures && i < written.size(); ++i) {
      const int64_t at =
          std::chrono::duration_cast<std::chrono::nanoseconds>(link.arrivals[i].time_since_epoch()).count();
      latencies_ms.push_back(static_cast<double>(at - written[i]) / 1e6);
    }
  }
}
BENCHMARK(BM_RecorderToPeer)->Unit(benchmark::kSecond)->Iterations(1);

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_NalReader"), gst = t.Seconds("BM_GstH264Parse");
    if (ours > 0 && gst > 0) {
      std::printf("NAL reader: %.1f MB/s, h264parse (gst-launch-1.0): %.1f MB/s; ratio %.2fx (target >= 1x)\n",
                  TheRecording().bytes / ours / 1e6, TheRecording().bytes / gst / 1e6, gst / ours);
    }
    if (!latencies_ms.empty()) {
      std::printf("recorder to peer: median %.1f ms, p95 %.1f ms, max %.1f ms over %zu pictures (target < 50 ms)\n",
                  Percentile(latencies_ms, 0.5), Percentile(latencies_ms, 0.95), Percentile(latencies_ms, 1.0),
                  latencies_ms.size());
    }
    std::fflush(stdout);
  });
}
