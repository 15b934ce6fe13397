// One stability probe's comparison of two 1080x2400 screenshots (both PNGs
// read, decoded and compared with brindlecast's pixel test), beside
// ImageMagick's `compare -metric AE -fuzz 3%` on the same two files: seconds
// per comparison of each and their ratio (target: ours at least 2x faster,
// and well inside the 400 ms between probes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_temp.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "tools/brindlecast/stable.h"

namespace {

using namespace quenlor;
using namespace quenlor::brindlecast;

using benchsupport::Die;
using benchsupport::TempDir;

// Two successive frames of a moving test pattern as RGBA PNGs, the way a
// phone's screenshots come, made once with ffmpeg.
struct Shots {
  TempDir dir{"brindlecast-stable"};
  std::string a = dir.Join("f1.png"), b = dir.Join("f2.png");
  Shots() {
    base::Command cmd;
    cmd.program = "/usr/bin/ffmpeg";
    cmd.args = {"-y",
                "-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=s=1080x2400:r=10",
                "-frames:v",
                "2",
                "-pix_fmt",
                "rgba",
                dir.Join("f%d.png")};
    auto out = base::RunCapture(cmd, std::chrono::minutes(2));
    if (!out || !out->status.ok()) Die("make the shots: " + (out ? out->err : out.error().message()));
  }
};

Shots& TheShots() {
  static Shots s;
  return s;
}

void BM_DecodeAndDiff(benchmark::State& state) {
  Shots& s = TheShots();
  double fraction = 0;
  for (auto _ : state) {
    auto a = base::ReadFile(s.a), b = base::ReadFile(s.b);
    if (!a || !b) {
      state.SkipWithError("read the shots");
      return;
    }
    auto ia = DecodeRGBA(*a), ib = DecodeRGBA(*b);
    if (!ia || !ib) {
      state.SkipWithError("decode the shots");
      return;
    }
    fraction = FrameDiffFraction(*ia, *ib, RegionRect({ib->min_x, ib->min_y, ib->max_x, ib->max_y}, {}));
    benchmark::DoNotOptimize(fraction);
  }
  state.counters["changed"] = fraction;
}
BENCHMARK(BM_DecodeAndDiff)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ImageMagickCompare(benchmark::State& state) {
  Shots& s = TheShots();
  base::Command cmd;
  cmd.program = "/usr/bin/compare";
  cmd.args = {"-metric", "AE", "-fuzz", "3%", s.a, s.b, "null:"};
  std::string answer;
  for (auto _ : state) {
    auto out = base::RunCapture(cmd, std::chrono::minutes(1));
    // compare exits 1 when the images differ; 2 is its failure.
    if (!out || out->status.code < 0 || out->status.code > 1) {
      state.SkipWithError(out ? out->err.c_str() : out.error().message().c_str());
      return;
    }
    answer = out->err;
  }
  state.counters["changed_pixels"] = std::atof(answer.c_str());
}
BENCHMARK(BM_ImageMagickCompare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_DecodeAndDiff"), anchor = t.Seconds("BM_ImageMagickCompare");
    if (ours > 0 && anchor > 0) {
      std::printf(
          "two 1080x2400 shots decoded and compared: ours %.1f ms, compare -metric AE %.1f ms, "
          "%.2fx faster (target >= 2x); %.0f%% of the 400 ms probe gap\n",
          ours * 1e3, anchor * 1e3, anchor / ours, ours / 0.4 * 100);
    }
  });
}
