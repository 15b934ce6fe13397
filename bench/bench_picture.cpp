// Resizing a picture, beside an anchor in the same run: a 2048 x 2048
// photo-like PNG read, decoded, resized to 1024 x 1024 with the Catmull-Rom
// kernel, encoded as PNG and written, beside
// `/usr/bin/convert in.png -filter Catrom -resize 1024x1024 out.png` of the
// same file (target: at most 1x its time). The resize and encode alone, and
// the resize alone, are reported too.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/picture/picture.h"

namespace {

using namespace quenlor;

/// Broad gradients, some texture and a little sensor-like noise.
picture::Image PhotoLike(int side) {
  picture::Image img = picture::Image::New(side, side);
  std::mt19937 rng(7);
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side;
      const int n = static_cast<int>(rng() % 7) - 3;
      auto ch = [&](double c) { return static_cast<uint8_t>(std::clamp(std::lround(c) + n, 0L, 255L)); };
      uint8_t* p = img.Pixel(x, y);
      p[0] = ch(127.5 + 100 * std::sin(6.0 * u + 2.0 * v) + 20 * std::cos(41.0 * v));
      p[1] = ch(40 + 170 * v * (1 - 0.5 * u) + 20 * std::sin(27.0 * u * v));
      p[2] = ch(127.5 + 90 * std::cos(5.0 * u * u + 9.0 * v) + 25 * std::sin(33.0 * u));
      p[3] = 255;
    }
  return img;
}

struct Fixture {
  std::string dir, in;
  Fixture() {
    dir = benchsupport::MakeTreeDir("picture", "/dev/shm");
    in = dir + "/in.png";
    auto png = picture::EncodePNG(PhotoLike(2048));
    if (!png || !base::WriteFileAtomic(in, *png, 0644)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PictureResizeFile(benchmark::State& state) {
  const std::string out = fixture().dir + "/ours.png";
  for (auto _ : state) {
    auto data = base::ReadFile(fixture().in);
    if (!data) return state.SkipWithError(data.error().message().c_str());
    auto src = picture::Decode(*data);
    if (!src) return state.SkipWithError(src.error().message().c_str());
    picture::Image dst = picture::Image::New(1024, 1024);
    picture::DrawScaled(dst, *src, 0, 0, 1024, 1024);
    auto png = picture::EncodePNG(dst);
    if (!png) return state.SkipWithError(png.error().message().c_str());
    if (!base::WriteFileAtomic(out, *png, 0644)) return state.SkipWithError("write failed");
  }
}

void BM_PictureResizeEncode(benchmark::State& state) {
  auto data = base::ReadFile(fixture().in);
  auto src = picture::Decode(*data);
  if (!src) return state.SkipWithError(src.error().message().c_str());
  for (auto _ : state) {
    picture::Image dst = picture::Image::New(1024, 1024);
    picture::DrawScaled(dst, *src, 0, 0, 1024, 1024);
    auto png = picture::EncodePNG(dst);
    benchmark::DoNotOptimize(png->size());
  }
}

void BM_PictureResize(benchmark::State& state) {
  auto data = base::ReadFile(fixture().in);
  auto src = picture::Decode(*data);
  if (!src) return state.SkipWithError(src.error().message().c_str());
  for (auto _ : state) {
    picture::Image dst = picture::Image::New(1024, 1024);
    picture::DrawScaled(dst, *src, 0, 0, 1024, 1024);
    benchmark::DoNotOptimize(dst.rgba.data());
  }
}

void BM_ConvertCatrom(benchmark::State& state) {
  const std::string out = fixture().dir + "/convert.png";
  for (auto _ : state)
    benchsupport::RunTool({"/usr/bin/convert", fixture().in, "-filter", "Catrom", "-resize", "1024x1024", out});
}

BENCHMARK(BM_PictureResizeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PictureResizeEncode)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PictureResize)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ConvertCatrom)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double file = t.Seconds("BM_PictureResizeFile"), core = t.Seconds("BM_PictureResizeEncode"),
                 resize = t.Seconds("BM_PictureResize"), im = t.Seconds("BM_ConvertCatrom");
    if (file > 0 && im > 0)
      std::printf("2048 px photo to 1024 px PNG, file to file: %.0f ms vs convert -filter Catrom %.0f ms, "
                  "ratio %.2f (target at most 1.00)\n",
                  file * 1e3, im * 1e3, file / im);
    if (core > 0 && im > 0)
      std::printf("resize and encode alone: %.0f ms (the resize %.0f ms), ratio %.2f (reported only)\n", core * 1e3,
                  resize * 1e3, core / im);
  });
}
