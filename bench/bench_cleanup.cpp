// The clean-up engine and the leftover sweeper against the system tools in
// the same run: the scan of a node_modules-like tree of 100,000 files next
// to `du -sb --apparent-size`, cleaning it next to `rm -rf`, and the
// sweeper's /proc pass over about 1,000 processes next to `ss -tanp` plus
// `lsof +D`.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/strays/strays.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int kPackages = 2000;
constexpr int kFilesPerPackage = 50;  // 100,000 files


/// A home folder whose npm cache holds the tree, and a copy kept as the
/// template of the trees that the clean benchmarks delete.
struct Tree {
  Tree() {
    home = benchsupport::MakeTreeDir("cleanup");
    const std::string t = home + "/template";
    for (int p = 0; p < kPackages; ++p) {
      const std::string pkg = t + "/node_modules/pkg-" + std::to_string(p);
      std::filesystem::create_directories(pkg + "/lib/util");
      for (int f = 0; f < kFilesPerPackage; ++f) {
        const std::string dir = f < 10 ? pkg : (f < 30 ? pkg + "/lib" : pkg + "/lib/util");
        std::ofstream(dir + "/f" + std::to_string(f) + ".js") << std::string(50 + (p * f) % 700, 'x');
      }
    }
  }
  ~Tree() { benchsupport::RunTool({"rm", "-rf", home}); }
  /// A fresh copy at the npm cache's place.
  std::string Fresh() {
    const std::string dst = home + "/.npm/_cacache";
    benchsupport::RunTool({"rm", "-rf", dst});
    std::filesystem::create_directories(home + "/.npm");
    benchsupport::RunTool({"cp", "-a", home + "/template", dst});
    return dst;
  }
  std::string home;
};

Tree& TheTree() {
  static Tree t;
  return t;
}

cleanup::Env EnvOver(const std::string& home) {
  cleanup::Env e;
  e.Home = home;
  e.OS = "linux";
  e.Protected = {home};
  e.Getenv = [](const std::string&) { return std::string(); };
  return e;
}

void BM_ScanTree(benchmark::State& state) {
  Tree& t = TheTree();
  t.Fresh();
  const cleanup::Env env = EnvOver(t.home);
  base::Stop stop;
  for (auto _ : state) {
    auto items = cleanup::Scan(stop, env);
    if (items.size() != 1 || items[0].Partial) state.SkipWithError("not measured");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuApparent(benchmark::State& state) {
  Tree& t = TheTree();
  const std::string dir = t.Fresh();
  for (auto _ : state) benchsupport::RunTool({"sh", "-c", "du -sb --apparent-size \"$0\" >/dev/null", dir});
}
BENCHMARK(BM_DuApparent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CleanTree(benchmark::State& state) {
  Tree& t = TheTree();
  const cleanup::Env env = EnvOver(t.home);
  base::Stop stop;
  for (auto _ : state) {
    state.PauseTiming();
    t.Fresh();
    state.ResumeTiming();
    auto r = cleanup::Clean(stop, env, {"npm-cache"});
    if (r.size() != 1 || !r[0].Err.empty() || r[0].Freed == 0) state.SkipWithError("not cleaned");
  }
}
BENCHMARK(BM_CleanTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RmRf(benchmark::State& state) {
  Tree& t = TheTree();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = t.Fresh();
    state.ResumeTiming();
    benchsupport::RunTool({"rm", "-rf", dir});
  }
}
BENCHMARK(BM_RmRf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/// About 1,000 sleeping processes of ours, each holding an open file in a folder.
struct Crowd {
  Crowd() {
    dir = benchsupport::MakeTreeDir("crowd");
    base::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "cd \"$0\" && i=0; while [ $i -lt 1000 ]; do sleep 600 < /dev/null > out.$i & i=$((i+1)); done; wait",
              dir};
    auto p = base::Process::Start(c);
    if (!p) std::abort();
    group = p->pid();
    proc = std::make_unique<base::Process>(std::move(*p));
    strays::System sys;
    for (int i = 0; i < 2000; ++i) {
      auto all = sys.Procs();
      int n = 0;
      if (all)
        for (const auto& x : *all) n += x.PGID == group;
      if (n >= 1000) break;
      ::usleep(10000);
    }
  }
  ~Crowd() {
    ::kill(-group, SIGKILL);
    (void)proc->Wait();
    benchsupport::RunTool({"rm", "-rf", dir});
  }
  std::string dir;
  pid_t group = 0;
  std::unique_ptr<base::Process> proc;
};

Crowd& TheCrowd() {
  static Crowd c;
  return c;
}

void BM_SweeperProcPass(benchmark::State& state) {
  Crowd& c = TheCrowd();
  strays::System sys;
  for (auto _ : state) {
    auto procs = sys.Procs();
    auto conns = sys.Conns();
    auto held = sys.Holding(*procs, c.dir);
    if (held.size() < 1000) state.SkipWithError("not every holder seen");
    benchmark::DoNotOptimize(conns);
  }
}
BENCHMARK(BM_SweeperProcPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsAndLsof(benchmark::State& state) {
  Crowd& c = TheCrowd();
  for (auto _ : state)
    benchsupport::RunTool({"sh", "-c", "ss -tanp >/dev/null; lsof +D \"$0\" >/dev/null; true", c.dir});
}
BENCHMARK(BM_SsAndLsof)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double scan = t.Seconds("BM_ScanTree"), du = t.Seconds("BM_DuApparent"), clean = t.Seconds("BM_CleanTree"),
               rm = t.Seconds("BM_RmRf"), pass = t.Seconds("BM_SweeperProcPass"), tools = t.Seconds("BM_SsAndLsof");
  std::printf("\nClean-up of a node_modules-like tree (100,000 files), sweeper over ~1,000 processes\n");
  if (scan > 0 && du > 0)
    std::printf("scan %8.1f ms   du -sb --apparent-size %8.1f ms   ratio %5.2f\n", scan * 1e3, du * 1e3, scan / du);
  if (clean > 0 && rm > 0)
    std::printf("clean %7.1f ms   rm -rf %23.1f ms   ratio %5.2f\n", clean * 1e3, rm * 1e3, clean / rm);
  if (pass > 0 && tools > 0)
    std::printf("/proc pass %5.1f ms   ss -tanp + lsof +D %11.1f ms   ratio %5.2f\n", pass * 1e3, tools * 1e3,
                pass / tools);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
