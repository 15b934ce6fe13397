// The offline export's two disk passes against the system tools in the same
// run: the staleness walk of a project of 5,000 source files beside 50,000
// dependency files (which it skips) next to `find` with the same pruning,
// and packing 2,000 bundle and asset files (about 40 MB) next to `tar -cf`.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/offlineexport/offlineexport.h"
#include "agent/internal/offlineexport/tar.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;


struct Project {
  Project() {
    dir = benchsupport::MakeTreeDir("offline");
    for (int i = 0; i < 5000; ++i) {
      const std::string d = dir + "/src/m" + std::to_string(i % 100);
      std::filesystem::create_directories(d);
      std::ofstream(d + "/f" + std::to_string(i) + ".tsx") << "export default " << i << ";\n";
    }
    for (int i = 0; i < 50000; ++i) {
      const std::string d = dir + "/node_modules/p" + std::to_string(i % 1000);
      std::filesystem::create_directories(d);
      std::ofstream(d + "/i" + std::to_string(i) + ".js") << "x";
    }
    // Everything older than the marker: the walk looks at every file.
    benchsupport::RunTool({"find", dir, "-exec", "touch", "-d", "2 hours ago", "{}", "+"});
    std::ofstream(dir + "/.quenlor-offline.marker");
    exportDir = dir + "/.quenlor-export";
    for (int i = 0; i < 2000; ++i) {
      std::string name = "assets/a" + std::to_string(i % 50) + "/f" + std::to_string(i);
      std::filesystem::create_directories(exportDir + "/assets/a" + std::to_string(i % 50));
      std::ofstream(exportDir + "/" + name) << std::string(20000, static_cast<char>('a' + i % 26));
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    // The lists and archives go into the system's own folder, which the walk skips.
    std::filesystem::create_directories(dir + "/.quenlor");
    std::ofstream list(dir + "/.quenlor/names.txt");
    for (const auto& n : names) list << n << "\n";
  }
  ~Project() { benchsupport::RunTool({"rm", "-rf", dir}); }
  std::string dir, exportDir;
  std::vector<std::string> names;
};

Project& TheProject() {
  static Project p;
  return p;
}

void BM_Stale(benchmark::State& state) {
  auto& p = TheProject();
  for (auto _ : state) {
    auto s = offlineexport::Stale(p.dir);
    if (!s.known || s.stale) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(BM_Stale)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindNewer(benchmark::State& state) {
  auto& p = TheProject();
  for (auto _ : state)
    benchsupport::RunTool({"find", p.dir, "(", "-name", "node_modules", "-o", "-name", ".git", "-o", "-name", ".expo",
                           "-o", "-name", ".quenlor", "-o", "-name", ".quenlor-*", ")", "-prune", "-o", "-type", "f",
                           "-newer", p.dir + "/.quenlor-offline.marker", "-print", "-quit"});
}
BENCHMARK(BM_FindNewer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteTar(benchmark::State& state) {
  auto& p = TheProject();
  for (auto _ : state)
    if (!offlineexport::WriteTar(p.dir + "/.quenlor/out.tar", p.exportDir, p.names))
      state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteTar)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarCf(benchmark::State& state) {
  auto& p = TheProject();
  for (auto _ : state)
    benchsupport::RunTool({"tar", "-cf", p.dir + "/.quenlor/anchor.tar", "-T", p.dir + "/.quenlor/names.txt"}, p.exportDir);
}
BENCHMARK(BM_TarCf)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double stale = t.Seconds("BM_Stale"), find = t.Seconds("BM_FindNewer"), tar = t.Seconds("BM_WriteTar"),
               tarcf = t.Seconds("BM_TarCf");
  std::printf("\nOffline export: staleness walk (5,000 files, 50,000 skipped), archive of 2,000 files (40 MB)\n");
  if (stale > 0 && find > 0)
    std::printf("Stale %8.1f ms   find -prune -newer %8.1f ms   ratio %5.2f\n", stale * 1e3, find * 1e3, stale / find);
  if (tar > 0 && tarcf > 0)
    std::printf("WriteTar %5.1f ms   tar -cf %19.1f ms   ratio %5.2f\n", tar * 1e3, tarcf * 1e3, tar / tarcf);
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
