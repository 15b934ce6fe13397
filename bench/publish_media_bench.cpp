// The App Store upload sequence's part sender (sendParts: Apple-style 5 MiB
// part operations read from a temporary file, then the whole file's MD5) for
// a 500 MiB file to a loopback server, beside `curl --upload-file` of the
// same file to the same server followed by `md5sum` of it, in the same run
// (target: at least 0.8x their throughput), and the growth of this
// process's peak resident memory over the uploads (flat: one part in flight).
// The server reads every byte and keeps none. The file is written once to a
// folder on disk (QUENLOR_BENCH_DIR, else /var/tmp) and removed at the end;
// both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/publish/appstore.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "testsupport/standin.h"

namespace {

using namespace quenlor;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kSize = 500 * kMiB;
constexpr int64_t kPart = 5 * kMiB;  // what App Store Connect hands out

struct Setup {
  std::string dir, file;
  testsupport::StandIn server;
  std::unique_ptr<publish::Manager> mgr;
  std::vector<publish::AscUploadOp> ops;
  long peakBefore = 0, peakAfter = 0;

  Setup() {
    dir = benchsupport::MakeTreeDir("publish-media");
    file = dir + "/preview.mov";
    // Random bytes: nothing along the way may profit from zeros or repeats.
    std::mt19937_64 rng(11);
    benchsupport::WriteRandomFile(file, kSize, rng, 0600);

    // Bodies are read in pieces and dropped, as an upload host stores them.
    server.LimitBodies("PUT", "/parts/*", 0, false);
    server.Route("PUT", "/parts/*",
                 [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(200); });
    for (int64_t off = 0, i = 0; off < kSize; off += kPart, i++)
      ops.push_back({"PUT",
                     server.URL() + "/parts/" + std::to_string(i),
                     std::min(kPart, kSize - off),
                     off,
                     {{"Content-Type", "application/octet-stream"}}});
    publish::Deps d;
    d.configDir = dir;
    mgr = std::make_unique<publish::Manager>(std::move(d));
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

void BM_SendParts(benchmark::State& state) {
  Setup& s = setup();
  benchsupport::ResetPeakRss();
  s.peakBefore = benchsupport::SelfStatusKb("VmHWM");
  for (auto _ : state) {
    auto src = publish::MediaSource::File(s.file);
    if (!src) {
      state.SkipWithError(src.error().message().c_str());
      return;
    }
    auto sum = publish::sendParts(s.mgr->state(), s.ops, *src);
    if (!sum) {
      state.SkipWithError(sum.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(sum);
  }
  s.peakAfter = benchsupport::SelfStatusKb("VmHWM");
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CurlAndMd5sum(benchmark::State& state) {
  Setup& s = setup();
  const std::string url = s.server.URL() + "/parts/whole";
  for (auto _ : state) {
    benchsupport::RunTool({"curl", "-sSf", "-o", "/dev/null", "--upload-file", s.file, "-H",
                           "Content-Type: application/octet-stream", "-H", "Expect:", url});
    benchsupport::RunTool({"md5sum", s.file});
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_SendParts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CurlAndMd5sum)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the file is written before any timing
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_SendParts"), anchor = t.Seconds("BM_CurlAndMd5sum");
    if (ours > 0 && anchor > 0)
      std::printf(
          "App Store upload of 500 MiB in 5 MiB parts to a loopback server: %.0f ms vs curl --upload-file "
          "plus md5sum %.0f ms, throughput ratio %.2f (target at least 0.80)\n",
          ours * 1e3, anchor * 1e3, anchor / ours);
    std::printf("peak resident memory growth over the uploads: %.1f MiB (target: flat, about one 5 MiB part)\n",
                static_cast<double>(setup().peakAfter - setup().peakBefore) / 1024.0);
  });
  return rc;
}
