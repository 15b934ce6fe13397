// Writing a starter app out of the program: Extract of the pinball pack
// (decompress, read and test every pack, write the files) next to GNU
// `tar -xzf` of a gzip'd tar of the same files into a fresh folder, in the
// same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/internal/starters/starters.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;
namespace fs = std::filesystem;

struct Work {
  Work() {
    char tmpl[] = "/tmp/quenlor-bench-starters-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    if (!starters::Extract("pinball", root + "/src")) std::abort();
    base::Command tar;
    tar.program = "tar";
    tar.args = {"-czf", root + "/pinball.tar.gz", "-C", root + "/src", "."};
    auto r = base::RunCapture(tar, std::chrono::minutes(1));
    if (!r || !r->status.ok()) std::abort();
  }
  ~Work() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Fresh() { return root + "/out-" + std::to_string(++n); }
  std::string root;
  int n = 0;
};

std::unique_ptr<Work>& WorkSlot() {
  static std::unique_ptr<Work> w;
  return w;
}
Work& TheWork() {
  if (!WorkSlot()) WorkSlot() = std::make_unique<Work>();
  return *WorkSlot();
}

void BM_Extract(benchmark::State& state) {
  Work& w = TheWork();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = w.Fresh();
    state.ResumeTiming();
    if (!starters::Extract("pinball", dest)) {
      state.SkipWithError("extract failed");
      break;
    }
    benchsupport::RemoveUntimed(state, dest);
  }
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The anchor: GNU tar unpacking the same files.
void BM_TarXzf(benchmark::State& state) {
  Work& w = TheWork();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = w.Fresh();
    fs::create_directories(dest);
    base::Command tar;
    tar.program = "tar";
    tar.args = {"-xzf", w.root + "/pinball.tar.gz", "-C", dest};
    state.ResumeTiming();
    auto r = base::RunCapture(tar, std::chrono::minutes(1));
    if (!r || !r->status.ok()) {
      state.SkipWithError("tar failed");
      break;
    }
    benchsupport::RemoveUntimed(state, dest);
  }
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void PrintRatios(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_Extract"), tar = t.Seconds("BM_TarXzf");
  if (ours > 0 && tar > 0) {
    std::printf("\nExtract of the pinball starter:   %8.2f ms\n", ours * 1e3);
    std::printf("tar -xzf of the same files:       %8.2f ms\n", tar * 1e3);
    std::printf("ratio Extract / tar -xzf:         %8.2f\n", ours / tar);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios);
  WorkSlot().reset();
  return rc;
}
