// Window capture of a 1920x1080 window on Xvfb that changes with every
// frame (x11_window --animate 120), reduced by 2 (largest side 960) and
// JPEG-encoded at quality 60:
// - BM_OurCapture: frames per second our capture delivers at its top rate
//   (60), and its CPU time per frame;
// - BM_GstXimagesrc: `gst-launch-1.0 ximagesrc xid=<id> num-buffers=N !
//   videoscale ! video/x-raw,width=960,height=540 ! jpegenc quality=60 !
//   fakesink` on the same window in the same run, asked for the same 60
//   frames per second (a framerate caps after ximagesrc; without it
//   ximagesrc settles on its own default rate), with its CPU per frame;
// - BM_OurCpuAt15: our process's CPU time over wall time while capturing at
//   15 fps for 10 s (target at most 0.5 core).
// The counters "fps" and "cpu_ms_per_frame" are comparable between the
// first two (target: our fps at least the anchor's).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "desktop/capture/capture.h"
#include "desktop/testing/session.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/x11_window.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

struct Setup {
  std::unique_ptr<desktop::testing::Display> display;
  std::unique_ptr<testsupport::X11Window> window;
  std::string error;
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    auto d = desktop::testing::Display::Start(1920, 1080);
    if (!d) {
      s.error = d.error().message();
      return s;
    }
    s.display = std::move(*d);
    auto w = testsupport::X11Window::Start(s.display->name(), {"--size", "1920x1080", "--animate", "120"});
    if (!w) {
      s.error = w.error().message();
      return s;
    }
    s.window = std::move(*w);
    return s;
  }();
  return s;
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double fps = 0, cpu_per_frame_ms = 0, cores = 0;
  size_t frames = 0;
};

// Captures for the given time at fps; frames are counted from the first.
base::Result<Run> Capture(uint32_t fps, std::chrono::milliseconds length) {
  Setup& s = setup();
  std::atomic<size_t> frames{0};
  std::atomic<size_t> bytes{0};
  desktop::capture::CaptureSettings settings;
  settings.frames_per_second = fps;
  settings.largest_side = 960;
  settings.quality = 60;
  auto session = desktop::capture::start_capture(
      "x11_window", settings,
      [&](std::string jpeg) {
        bytes += jpeg.size();
        frames++;
        return true;
      },
      s.display->name());
  if (!session) return base::Fail(session.error());
  while (frames.load() == 0) std::this_thread::sleep_for(1ms);
  const size_t f0 = frames.load();
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  const size_t f1 = frames.load();
  const double cpu1 = CpuSeconds(RUSAGE_SELF);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::move(*session).stop();
  Run r;
  r.frames = f1 - f0;
  r.fps = static_cast<double>(r.frames) / wall;
  r.cpu_per_frame_ms = r.frames ? (cpu1 - cpu0) * 1000 / static_cast<double>(r.frames) : 0;
  r.cores = (cpu1 - cpu0) / wall;
  return r;
}

void BM_OurCapture(benchmark::State& state) {
  if (!setup().error.empty()) return state.SkipWithError(setup().error.c_str());
  Run total;
  double fps = 0, cpu = 0;
  for (auto _ : state) {
    auto r = Capture(60, 5s);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    fps += r->fps;
    cpu += r->cpu_per_frame_ms;
  }
  state.counters["fps"] = fps / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_frame"] = cpu / static_cast<double>(state.iterations());
}

// gst-launch prints "Execution ended after H:MM:SS.nnnnnnnnn": the
// pipeline's own running time, without the program's start.
double ExecutionSeconds(const std::string& out) {
  const size_t at = out.find("Execution ended after ");
  if (at == std::string::npos) return 0;
  unsigned h = 0, m = 0;
  double sec = 0;
  if (sscanf(out.c_str() + at + 22, "%u:%u:%lf", &h, &m, &sec) != 3) return 0;
  return h * 3600.0 + m * 60.0 + sec;
}

void Gst(benchmark::State& state, bool same_rate) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int n = 300;
  double fps = 0, cpu = 0;
  for (auto _ : state) {
    base::Command cmd;
    cmd.program = "gst-launch-1.0";
    cmd.args = {
        "-e",
        "ximagesrc",
        "xid=" + std::to_string(s.window->id()),
        "num-buffers=" + std::to_string(n),
    };
    if (same_rate) cmd.args.insert(cmd.args.end(), {"!", "video/x-raw,framerate=60/1"});
    cmd.args.insert(cmd.args.end(), {"!", "videoscale", "!", "video/x-raw,width=960,height=540", "!", "jpegenc",
                                     "quality=60", "!", "fakesink"});
    cmd.env = base::EnvironWith({{"DISPLAY", s.display->name()}});
    const double c0 = CpuSeconds(RUSAGE_CHILDREN);
    auto out = base::RunCapture(cmd, 120s);
    const double c1 = CpuSeconds(RUSAGE_CHILDREN);
    if (!out || !out->status.ok()) {
      return state.SkipWithError(out ? ("gst-launch: " + out->err).c_str() : out.error().message().c_str());
    }
    const double secs = ExecutionSeconds(out->out);
    if (secs <= 0) return state.SkipWithError("gst-launch printed no running time");
    fps += n / secs;
    cpu += (c1 - c0) * 1000 / n;
  }
  state.counters["fps"] = fps / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_frame"] = cpu / static_cast<double>(state.iterations());
}

void BM_GstXimagesrc(benchmark::State& state) { Gst(state, true); }
void BM_GstXimagesrcDefaultRate(benchmark::State& state) { Gst(state, false); }

void BM_OurCpuAt15(benchmark::State& state) {
  if (!setup().error.empty()) return state.SkipWithError(setup().error.c_str());
  for (auto _ : state) {
    auto r = Capture(15, 10s);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    state.counters["cores"] = r->cores;
    state.counters["fps"] = r->fps;
  }
}

BENCHMARK(BM_OurCapture)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GstXimagesrc)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GstXimagesrcDefaultRate)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OurCpuAt15)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
