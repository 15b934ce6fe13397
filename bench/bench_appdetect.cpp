// The native-module import scan against ripgrep in the same run: the scan
// of a generated app of 50,000 source files for 30 package names (most of
// them never imported, so the whole tree is read) next to `rg -F -l` with
// the same quoted forms of the names over the same tree, once with
// ripgrep's own threads and once with one. The figure to hold is the ratio
// to the default ripgrep (at most 3) and the 8-second budget of the scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/appdetect/appdetect.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;  // 50,000 files
constexpr int kNames = 30;


std::vector<std::string> Names() {
  std::vector<std::string> n = {"react-native-camera", "@acme/maps", "expo-sensors"};
  for (int i = static_cast<int>(n.size()); i < kNames; ++i) n.push_back("never-imported-" + std::to_string(i));
  return n;
}

/// A source file of about 2 KB: imports of common packages and of local
/// modules, strings and code, like a component of a React Native app.
std::string Source(int folder, int file) {
  std::string s = "import React from 'react';\nimport { View, Text } from \"react-native\";\n";
  s += "import { helper } from '../lib/helper-" + std::to_string(file % 17) + "';\n";
  if (folder == kFolders - 1 && file == kFilesPerFolder - 1) s += "import Camera from 'react-native-camera';\n";
  if (folder == kFolders / 2 && file == 3) s += "import { Map } from \"@acme/maps/native\";\n";
  if (folder == 7 && file == 70) s += "const s = require('expo-sensors');\n";
  for (int i = 0; i < 24; ++i) {
    s += "export const label" + std::to_string(i) + " = t('screen." + std::to_string(folder) + "." +
         std::to_string(i) + "', \"fallback text\");\n";
  }
  s += "export default function Screen() { return <View><Text>{label0}</Text></View>; }\n";
  return s;
}

struct Tree {
  Tree() {
    dir = benchsupport::MakeTreeDir("appdetect", "/dev/shm");
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = dir + "/src/features/feature-" + std::to_string(f) + "/components";
      std::filesystem::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::ofstream(folder + "/Screen" + std::to_string(i) + (i % 2 ? ".tsx" : ".js")) << Source(f, i);
      }
    }
    std::ofstream(dir + "/package.json") << R"({"dependencies":{"expo":"51"}})";
  }
  ~Tree() { benchsupport::RunTool({"rm", "-rf", dir}); }
  std::string dir;
};

Tree& TheTree() {
  static Tree t;
  return t;
}

void BM_ImportScan(benchmark::State& state) {
  const std::string dir = TheTree().dir;
  const auto names = Names();
  for (auto _ : state) {
    auto got = appdetect::ImportedModules(dir, names, appdetect::kImportScanBudget);
    if (!got || got->size() != 3) state.SkipWithError("the scan did not find the three imports");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_ImportScan)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> RgArgs(bool one_thread) {
  std::vector<std::string> a = {"rg", "-F", "-l"};
  if (one_thread) a.push_back("-j1");
  for (const auto& n : Names()) {
    for (const char* q : {"'", "\""}) {
      a.insert(a.end(), {"-e", q + n + q, "-e", q + n + "/"});
    }
  }
  a.push_back(TheTree().dir);
  return a;
}

void BM_RipgrepFixedStrings(benchmark::State& state) {
  const auto args = RgArgs(false);
  for (auto _ : state) benchsupport::RunTool(args, "", false);
}
BENCHMARK(BM_RipgrepFixedStrings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RipgrepOneThread(benchmark::State& state) {
  const auto args = RgArgs(true);
  for (auto _ : state) benchsupport::RunTool(args, "", false);
}
BENCHMARK(BM_RipgrepOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double scan = t.Seconds("BM_ImportScan"), rg = t.Seconds("BM_RipgrepFixedStrings"),
               rg1 = t.Seconds("BM_RipgrepOneThread");
  std::printf("\nImport scan of a generated app (%d source files, %d names)\n", kFolders * kFilesPerFolder, kNames);
  if (scan > 0 && rg > 0) std::printf("scan %8.1f ms   rg -F -l %8.1f ms   ratio %5.2f\n", scan * 1e3, rg * 1e3, scan / rg);
  if (scan > 0 && rg1 > 0) std::printf("scan %8.1f ms   rg -F -l -j1 %4.1f ms   ratio %5.2f\n", scan * 1e3, rg1 * 1e3, scan / rg1);
  if (scan > 0) std::printf("budget of the scan 8000 ms: %s\n", scan < 8.0 ? "inside" : "EXCEEDED");
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
