// The App Store preview's video reader (readVideoInfo: open the file, walk
// its boxes, read size, length and sound) on a 500 MiB movie whose movie
// header lies after its media data, beside `ffprobe` asked for the same
// facts of the same file in the same run (target: at least 5x faster), with
// both answers printed side by side. The movie is made once by ffmpeg in a
// folder on disk (QUENLOR_BENCH_DIR, else /var/tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/internal/publish/appstore.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int64_t kSize = 500LL * 1024 * 1024;

const std::vector<std::string> kProbeArgs = {"-v", "error", "-show_entries",
                                             "stream=codec_type,width,height:format=duration", "-of", "json"};

struct Facts {
  int64_t w = 0, h = 0;
  double seconds = 0;
  bool audio = false, video = false;
};

Facts probe(const std::string& path) {
  base::Command c;
  c.program = "ffprobe";
  c.args = kProbeArgs;
  c.args.push_back(path);
  auto out = base::RunCapture(c, std::chrono::minutes(1));
  if (!out || !out->status.ok()) std::abort();
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  Facts f;
  if (!j.is_object()) return f;
  for (const auto& s : j.value("streams", nlohmann::json::array())) {
    if (s.value("codec_type", "") == "video" && !f.video) {
      f.video = true;
      f.w = s.value("width", 0);
      f.h = s.value("height", 0);
    }
    if (s.value("codec_type", "") == "audio") f.audio = true;
  }
  if (j.contains("format")) f.seconds = std::atof(j["format"].value("duration", "0").c_str());
  return f;
}

Facts ours(const std::string& path) {
  auto src = publish::MediaSource::File(path);
  if (!src) std::abort();
  auto [info, found] = publish::readVideoInfo(*src);
  return {info.w, info.h, info.seconds, info.hasAudio, found};
}

struct Setup {
  std::string dir, movie;
  Setup() {
    dir = benchsupport::MakeTreeDir("publish-preview");
    movie = dir + "/recording.mov";
    // Motion JPEG of a moving test picture at a high quality: large frames,
    // quick to make; the movie header is written after the media data.
    benchsupport::RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=s=1920x1080:r=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                           "-t", "600", "-c:v", "mjpeg", "-q:v", "1", "-c:a", "pcm_s16le", "-fs",
                           std::to_string(kSize), movie});
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ReadVideoInfo(benchmark::State& state) {
  const std::string& movie = setup().movie;
  for (auto _ : state) benchmark::DoNotOptimize(ours(movie));
}

void BM_Ffprobe(benchmark::State& state) {
  const std::string& movie = setup().movie;
  for (auto _ : state) benchmark::DoNotOptimize(probe(movie));
}

BENCHMARK(BM_ReadVideoInfo)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Ffprobe)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  Setup& s = setup();  // the movie is made before any timing
  const Facts a = ours(s.movie), b = probe(s.movie);
  const bool same = a.video == b.video && a.w == b.w && a.h == b.h && a.audio == b.audio &&
                    std::fabs(a.seconds - b.seconds) < 0.05;
  std::printf("%.0f MiB movie: readVideoInfo %lldx%lld %.3f s sound=%d; ffprobe %lldx%lld %.3f s sound=%d: %s\n",
              static_cast<double>(std::filesystem::file_size(s.movie)) / 1048576.0, static_cast<long long>(a.w),
              static_cast<long long>(a.h), a.seconds, a.audio, static_cast<long long>(b.w),
              static_cast<long long>(b.h), b.seconds, b.audio, same ? "same answers" : "ANSWERS DIFFER");
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double mine = t.Seconds("BM_ReadVideoInfo"), theirs = t.Seconds("BM_Ffprobe");
    if (mine > 0 && theirs > 0)
      std::printf("video facts of a 500 MiB movie: readVideoInfo %.3f ms vs ffprobe %.1f ms, %.0fx faster "
                  "(target at least 5x)\n",
                  mine * 1e3, theirs * 1e3, theirs / mine);
  });
  return same ? rc : 1;
}
