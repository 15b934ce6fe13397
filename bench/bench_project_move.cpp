// Moving a project of 20,000 files (100 folders, 1 KiB each, a few links)
// to another file system (/tmp to /dev/shm): the project move's folder move,
// which copies and then removes the source, next to `cp -a` followed by
// `rm -r` of the same tree in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/internal/ctl/projects.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;
namespace fs = std::filesystem;

constexpr int kFiles = 20000;
constexpr size_t kFileBytes = 1024;

bool Run(const std::string& program, std::vector<std::string> args) {
  base::Command c;
  c.program = program;
  c.args = std::move(args);
  auto r = base::RunCapture(c, std::chrono::minutes(5));
  return r && r->status.ok();
}

struct Tree {
  Tree() {
    char src[] = "/tmp/quenlor-bench-move-XXXXXX";
    char dst[] = "/dev/shm/quenlor-bench-move-XXXXXX";
    if (!::mkdtemp(src) || !::mkdtemp(dst)) std::abort();
    here = src;
    there = dst;
    struct stat a{}, b{};
    if (::stat(here.c_str(), &a) != 0 || ::stat(there.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      std::fprintf(stderr, "/tmp and /dev/shm are one file system here\n");
      std::abort();
    }
    const std::string data(kFileBytes, 'q');
    for (int i = 0; i < kFiles; i++) {
      std::string dir = here + "/template/src/dir-" + std::to_string(i % 100);
      if (i < 100 && !base::MkdirAll(dir, 0755)) std::abort();
      if (!base::WriteFileAtomic(dir + "/file-" + std::to_string(i) + ".txt", data, 0644)) std::abort();
    }
    for (int i = 0; i < 10; i++)
      fs::create_symlink("src/dir-" + std::to_string(i), here + "/template/link-" + std::to_string(i));
    std::fprintf(stderr, "project: %d files, %.1f MiB\n", kFiles, kFiles * kFileBytes / 1048576.0);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(here, ec);
    fs::remove_all(there, ec);
  }
  /// A fresh copy of the project on the source file system.
  std::string Fresh() {
    const std::string p = here + "/app-" + std::to_string(++n);
    if (!Run("cp", {"-a", here + "/template", p})) std::abort();
    return p;
  }
  std::string Target() { return there + "/app-" + std::to_string(n); }
  std::string here, there;
  int n = 0;
};

// Made on first use; removed at the end of main.
std::unique_ptr<Tree>& TreeSlot() {
  static std::unique_ptr<Tree> t;
  return t;
}

Tree& TheTree() {
  if (!TreeSlot()) TreeSlot() = std::make_unique<Tree>();
  return *TreeSlot();
}

void BM_MoveDir(benchmark::State& state) {
  Tree& t = TheTree();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string src = t.Fresh(), dst = t.Target();
    state.ResumeTiming();
    if (auto s = ctl::moveDir(src, dst, nullptr); !s) {
      state.SkipWithError(s.error().what());
      break;
    }
    if (fs::exists(src)) {
      state.SkipWithError("the source stayed");
      break;
    }
    benchsupport::RemoveUntimed(state, dst);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_MoveDir)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The anchor: cp -a to the other file system, then rm -r of the source.
void BM_CpRm(benchmark::State& state) {
  Tree& t = TheTree();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string src = t.Fresh(), dst = t.Target();
    state.ResumeTiming();
    if (!Run("cp", {"-a", src, dst}) || !Run("rm", {"-r", src})) {
      state.SkipWithError("cp or rm failed");
      break;
    }
    benchsupport::RemoveUntimed(state, dst);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CpRm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void PrintRatios(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_MoveDir"), anchor = t.Seconds("BM_CpRm");
  if (ours > 0 && anchor > 0) {
    std::printf("\nmove of 20,000 files to another file system: %8.1f ms\n", ours * 1e3);
    std::printf("cp -a then rm -r of the same tree:           %8.1f ms\n", anchor * 1e3);
    std::printf("ratio move / (cp -a + rm -r):                %8.2f\n", ours / anchor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios);
  TreeSlot().reset();
  return rc;
}
