// The hosting client's transfers, beside an anchor in the same run:
// - the streaming SHA-256 of a 2 GiB large file (HashFile), beside
//   `sha256sum` of the same file (target: at most 1.1x its time);
// - the direct upload of a 256 MiB file to the hosting service stand-in
//   (DirectUpload: the upload request, then the PUT of the file to the
//   storage address), beside `curl -T` of the same file to the same storage
//   route, which discards what it reads (target: at most 1.2x its time).
// The files are written once to a folder on disk (QUENLOR_BENCH_DIR, else
// /var/tmp) and removed at the end; both sides read them from the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/internal/hosting/client.h"
#include "agent/internal/hosting/large.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "testsupport/hosting_service.h"

namespace {

using namespace quenlor;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHashSize = 2048 * kMiB;
constexpr uint64_t kUploadSize = 256 * kMiB;

// Random bytes: nothing along the way may profit from zeros or repeats.
std::string WriteRandom(const std::string& path, uint64_t size) {
  std::mt19937_64 rng(7);
  benchsupport::WriteRandomFile(path, size, rng, 0600);
  return path;
}

struct Files {
  std::string dir, hashFile, uploadFile;
  Files() {
    dir = benchsupport::MakeTreeDir("hosting-transfer");
    hashFile = WriteRandom(dir + "/large.bin", kHashSize);
    uploadFile = WriteRandom(dir + "/upload.bin", kUploadSize);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

testsupport::HostingService& service() {
  static testsupport::HostingService svc({.keepBodies = 0, .digest = false});
  return svc;
}

void BM_HashFile(benchmark::State& state) {
  for (auto _ : state) {
    auto h = hosting::HashFile(files().hashFile);
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashSize));
}

void BM_Sha256sum(benchmark::State& state) {
  for (auto _ : state) benchsupport::RunTool({"sh", "-c", "sha256sum \"$1\" > /dev/null", "sh", files().hashFile});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashSize));
}

void BM_DirectUpload(benchmark::State& state) {
  hosting::Options opts;
  opts.Slug = "bench";
  opts.APIURL = service().URL();
  opts.DeviceToken = "bench-token";
  base::Stop stop;
  for (auto _ : state) {
    auto id = hosting::DirectUpload(stop, opts, "large", files().uploadFile, kUploadSize);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

void BM_CurlUpload(benchmark::State& state) {
  std::string url = service().URL() + "/storage/curl-anchor";
  for (auto _ : state) benchsupport::RunTool({"curl", "-sSf", "-o", "/dev/null", "-T", files().uploadFile, url});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}

// Each pair in turn, so that both sides of a pair see the same page cache.
BENCHMARK(BM_HashFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CurlUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

int main(int argc, char** argv) {
  files();  // written before any timing
  service();
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_HashFile"), anchor = t.Seconds("BM_Sha256sum");
    if (ours > 0 && anchor > 0)
      std::printf("SHA-256 of a 2 GiB file: %.0f ms vs sha256sum %.0f ms, ratio %.2f (target at most 1.10)\n",
                  ours * 1e3, anchor * 1e3, ours / anchor);
    const double up = t.Seconds("BM_DirectUpload"), curl = t.Seconds("BM_CurlUpload");
    if (up > 0 && curl > 0)
      std::printf(
          "direct upload of 256 MiB to the stand-in: %.0f ms vs curl -T %.0f ms, ratio %.2f (target at most 1.20)\n",
          up * 1e3, curl * 1e3, up / curl);
  });
  return rc;
}
