// Project sizes of a files root with 5 projects, each with 4 helper copies
// (git worktrees inside the project), about 100,000 files in all: a full
// measurement next to `du -sb` of the same folder in the same run, and the
// cached pass (every change signature unchanged) next to the full one.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/workspaces/workspaces.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int kProjects = 5;
constexpr int kCopies = 4;
constexpr int kFilesPerTree = 4000;  // 25 trees


struct Tree {
  Tree() {
    char tmpl[] = "/tmp/quenlor-bench-workspaces-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Bench", 1);
    setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Bench", 1);
    setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    for (int p = 0; p < kProjects; ++p) {
      const std::string dir = root + "/project-" + std::to_string(p);
      for (int i = 0; i < kFilesPerTree; ++i) {
        const std::string sub = dir + "/src/d" + std::to_string(i % 40);
        std::filesystem::create_directories(sub);
        std::ofstream(sub + "/f" + std::to_string(i) + ".txt") << std::string(100 + i % 900, 'x');
      }
      benchsupport::RunTool({"git", "init", "-q", "-b", "main"}, dir);
      benchsupport::RunTool({"git", "add", "-A"}, dir);
      benchsupport::RunTool({"git", "commit", "-q", "-m", "files"}, dir);
      for (int c = 0; c < kCopies; ++c) {
        const std::string n = std::to_string(c);
        benchsupport::RunTool({"git", "worktree", "add", "-q", "-b", "helper-" + n, dir + "/.helpers/copy-" + n}, dir);
      }
    }
    // Files written in the same second as their index are "racily clean":
    // every status would read them again. Older files are what a user has,
    // so let a second pass and have git refresh each index once.
    ::sleep(2);
    for (int p = 0; p < kProjects; ++p) {
      const std::string dir = root + "/project-" + std::to_string(p);
      benchsupport::RunTool({"git", "update-index", "-q", "--refresh"}, dir);
      for (int c = 0; c < kCopies; ++c)
        benchsupport::RunTool({"git", "update-index", "-q", "--refresh"}, dir + "/.helpers/copy-" + std::to_string(c));
    }
  }
  ~Tree() { benchsupport::RunTool({"rm", "-rf", root}); }
  std::string root;
};

// Made on first use and removed when the program ends.
Tree& TheTree() {
  static Tree t;
  return t;
}

std::shared_ptr<workspaces::Service> NewService() {
  workspaces::Deps d;
  d.Root = TheTree().root;
  d.OpenUnder = [](const std::vector<std::string>&) { return workspaces::OpenAnswer{{}, true}; };
  return std::make_shared<workspaces::Service>(std::move(d));
}

// A new service each time: nothing stored, every project and copy walked.
// Only the pass is timed: the tree is made before, the service outside it.
void BM_ProjectSizesFull(benchmark::State& state) {
  base::Stop stop;
  TheTree();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewService();
    state.ResumeTiming();
    auto sizes = s->ProjectSizes(stop, true);
    if (sizes.size() != kProjects || !sizes[0].Measured) state.SkipWithError("not measured");
    benchmark::DoNotOptimize(sizes);
  }
}
BENCHMARK(BM_ProjectSizesFull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuSb(benchmark::State& state) {
  const std::string root = TheTree().root;  // made before the timing starts
  for (auto _ : state) benchsupport::RunTool({"sh", "-c", "du -sb \"$0\" >/dev/null", root});
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

// One service measured once: each pass finds every signature unchanged.
void BM_ProjectSizesCached(benchmark::State& state) {
  base::Stop stop;
  auto s = NewService();
  (void)s->ProjectSizes(stop, true);
  for (auto _ : state) {
    auto sizes = s->ProjectSizes(stop, true);
    benchmark::DoNotOptimize(sizes);
  }
}
BENCHMARK(BM_ProjectSizesCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double full = t.Seconds("BM_ProjectSizesFull"), du = t.Seconds("BM_DuSb"),
               cached = t.Seconds("BM_ProjectSizesCached");
  std::printf("\nProject sizes of 5 projects x 4 copies (~100,000 files)\n");
  if (full > 0) std::printf("full measurement:              %8.1f ms\n", full * 1e3);
  if (du > 0) std::printf("du -sb of the same folder:     %8.1f ms\n", du * 1e3);
  if (cached > 0) std::printf("cached pass (signatures hit):  %8.1f ms\n", cached * 1e3);
  if (full > 0 && du > 0) std::printf("ratio full / du -sb:           %8.2f\n", full / du);
  if (full > 0 && cached > 0) std::printf("ratio cached / full:           %8.3f\n", cached / full);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
