// A 60 s recording (600 frames at 10 fps of 1280x720 JPEGs) saved through
// encode_recording, beside ffmpeg run by hand with the same arguments on the
// same frames: seconds per encode of each and their ratio (target <= 1.1x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/timings.h"
#include "desktop/recording/recordings.h"
#include "desktop/recording/stored.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
using namespace quenlor::desktop::recording;

constexpr int kFrames = 600;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A fresh folder, removed with everything in it at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = base::TempDir() + "/recording-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Join(const std::string& name) const { return path + "/" + name; }
};

double g_ours_s = 0;

std::string Ffmpeg() {
  auto f = find_ffmpeg();
  if (!f) Die("no ffmpeg");
  return *f;
}

// The frames (a moving test pattern, so that every frame differs), made once.
struct Frames {
  TempDir dir;
  OpenRecording rec;
  Frames() {
    rec.folder = dir.Join("quenlor-rec-bench");
    if (!base::MkdirAll(rec.folder)) Die("mkdir");
    base::Command cmd;
    cmd.program = Ffmpeg();
    cmd.args = {"-y",
                "-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=s=1280x720:r=10",
                "-frames:v",
                std::to_string(kFrames),
                "-q:v",
                "5",
                rec.folder + "/f%06d.jpg"};
    auto out = base::RunCapture(cmd, std::chrono::minutes(5));
    if (!out || !out->status.ok()) Die("make the frames: " + (out ? out->err : out.error().message()));
    for (int i = 1; i <= kFrames; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "f%06d.jpg", i);
      rec.frames.push_back({name, static_cast<uint64_t>((i - 1) * 100)});
    }
    rec.first_frame_size = std::make_pair(1280u, 720u);
  }
};

Frames& TheFrames() {
  static Frames f;
  return f;
}

void BM_EncodeRecording(benchmark::State& state) {
  Frames& f = TheFrames();
  TempDir out;
  Stored stored({.config_dir = [&] { return out.Join("config"); },
                 .app_data_dir = [&]() -> base::Result<std::string> { return out.Join("app"); },
                 .reveal = nullptr});
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = encode_recording(stored, f.rec, {"live-bench-" + std::to_string(++n), "[]", "s", 60000, {}});
    if (!answer || answer->find("\"error\":null") == std::string::npos) {
      state.SkipWithError(answer ? answer->c_str() : answer.error().message().c_str());
      return;
    }
  }
  g_ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["frames"] = kFrames;
  state.counters["ours_s"] = g_ours_s;
}
BENCHMARK(BM_EncodeRecording)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

void BM_FfmpegByHand(benchmark::State& state) {
  Frames& f = TheFrames();
  TempDir out;
  const std::string list = f.rec.folder + "/frames.ffconcat";
  if (!base::WriteFileAtomic(list, write_ffconcat(f.rec.frames, 60000))) Die("write the list");
  const auto [w, h] = output_size(f.rec.first_frame_size);
  base::Command cmd;
  cmd.program = Ffmpeg();
  cmd.args = ffmpeg_args(list, out.Join("by-hand.mp4"), w, h, "libx264");
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    n++;
    auto ran = base::RunCapture(cmd, std::chrono::nanoseconds(0));
    if (!ran || !ran->status.ok()) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  const double anchor = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["frames"] = kFrames;
  state.counters["anchor_s"] = anchor;
  if (g_ours_s > 0) {
    state.counters["ours_s"] = g_ours_s;
    state.counters["ratio"] = g_ours_s / anchor;
  }
}
BENCHMARK(BM_FfmpegByHand)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_EncodeRecording"), anchor = t.Seconds("BM_FfmpegByHand");
    if (ours > 0 && anchor > 0) {
      std::printf("encode of %d 1280x720 frames: ours %.3f s, ffmpeg by hand %.3f s, ratio %.3fx (target <= 1.1x)\n",
                  kFrames, ours, anchor, ours / anchor);
    }
  });
}
