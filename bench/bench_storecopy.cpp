// Unpacking a store copy: a 30 MiB download (gzip'd tar) holding 20,000
// files in 100 folders, through Extract with all its guards, next to GNU
// `tar -xzf` of the same archive into a fresh folder in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/internal/storecopy/storecopy.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;
namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr size_t kFileBytes = 1450;  // incompressible, so the download is about 30 MiB

struct Archive {
  Archive() {
    char tmpl[] = "/tmp/quenlor-bench-storecopy-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    std::mt19937_64 rng(7);
    std::string data(kFileBytes, '\0');
    for (int i = 0; i < kFiles; i++) {
      for (auto& c : data) c = static_cast<char>(rng());
      std::string dir = root + "/src/dir-" + std::to_string(i % 100);
      if (i < 100 && !base::MkdirAll(dir, 0755)) std::abort();
      if (!base::WriteFileAtomic(dir + "/file-" + std::to_string(i) + ".bin", data, 0644)) std::abort();
    }
    base::Command tar;
    tar.program = "tar";
    tar.args = {"-czf", root + "/copy.tar.gz", "-C", root + "/src", "."};
    auto r = base::RunCapture(tar, std::chrono::minutes(5));
    if (!r || !r->status.ok()) std::abort();
    bytes = *base::ReadFile(root + "/copy.tar.gz", 64u << 20);
    std::fprintf(stderr, "download: %.1f MiB, %d files\n", bytes.size() / 1048576.0, kFiles);
  }
  ~Archive() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Fresh() {
    std::string d = root + "/out-" + std::to_string(++n);
    if (!base::MkdirAll(d, 0755)) std::abort();
    return d;
  }
  std::string root, bytes;
  int n = 0;
};

// Made on first use; removed at the end of main.
std::unique_ptr<Archive>& ArchiveSlot() {
  static std::unique_ptr<Archive> a;
  return a;
}

Archive& TheArchive() {
  if (!ArchiveSlot()) ArchiveSlot() = std::make_unique<Archive>();
  return *ArchiveSlot();
}

void BM_Extract(benchmark::State& state) {
  Archive& a = TheArchive();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = a.Fresh();
    state.ResumeTiming();
    auto n = storecopy::Extract(a.bytes, dest);
    if (!n || *n != static_cast<uint64_t>(kFiles)) {
      state.SkipWithError(n ? "file count differs" : n.error().what());
      break;
    }
    benchsupport::RemoveUntimed(state, dest);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The anchor: GNU tar unpacking the same file.
void BM_TarXzf(benchmark::State& state) {
  Archive& a = TheArchive();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dest = a.Fresh();
    base::Command tar;
    tar.program = "tar";
    tar.args = {"-xzf", a.root + "/copy.tar.gz", "-C", dest};
    state.ResumeTiming();
    auto r = base::RunCapture(tar, std::chrono::minutes(5));
    if (!r || !r->status.ok()) {
      state.SkipWithError("tar failed");
      break;
    }
    benchsupport::RemoveUntimed(state, dest);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void PrintRatios(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_Extract"), tar = t.Seconds("BM_TarXzf");
  if (ours > 0 && tar > 0) {
    std::printf("\nExtract of a 30 MiB copy, 20,000 files: %8.1f ms\n", ours * 1e3);
    std::printf("tar -xzf of the same archive:           %8.1f ms\n", tar * 1e3);
    std::printf("ratio Extract / tar -xzf:               %8.2f\n", ours / tar);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios);
  ArchiveSlot().reset();
  return rc;
}
