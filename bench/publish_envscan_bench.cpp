// The env-name scan of a cloud build (namesInAppCode: which settings of the
// env files the app's code mentions) beside `rg -w -f names.txt` over the
// same files in the same run. The app is generated once: 20,000 source
// files of about 3 KB (60 MB) in 200 folders, and an env file of 40 names
// of which the code mentions 4, each in a few files only, so both sides read
// every file. ripgrep runs with its own threads (the figure to hold: ours no
// slower, ratio at least 1) and with one, and its output goes to a pipe
// (given /dev/null it would stop at the first match).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kNames = 40;
/// The names the code mentions, and in how many files (spread over the tree).
const char* const kUsed[] = {"EXPO_PUBLIC_API_URL", "SENTRY_DSN", "EXPO_PUBLIC_STRIPE_KEY", "FEATURE_FLAGS"};
constexpr int kUsedEvery = 2500;

std::vector<std::string> EnvNames() {
  std::vector<std::string> n(std::begin(kUsed), std::end(kUsed));
  for (int i = static_cast<int>(n.size()); i < kNames; ++i) n.push_back("UNUSED_SETTING_" + std::to_string(i));
  return n;
}

/// A source file of about 3 KB: imports, a component, strings and words
/// that look like setting names without being one.
std::string Source(int folder, int file, int index) {
  std::string s = "import React, { useEffect, useState } from 'react';\n"
                  "import { View, Text, Pressable } from 'react-native';\n"
                  "import { api } from '../lib/api';\n\n";
  s += "export function Screen" + std::to_string(folder) + "_" + std::to_string(file) + "() {\n";
  for (int i = 0; i < 30; ++i) {
    s += "  const [value" + std::to_string(i) + ", setValue" + std::to_string(i) +
         "] = useState<string>('UNUSED_SETTING_X " + std::to_string(i) + "');\n";
    s += "  // process.env.EXPO_PUBLIC_API_URL_OLD is gone; SENTRY_DSN_V1 too\n";
  }
  if (index % kUsedEvery == kUsedEvery - 1) {
    const char* name = kUsed[(index / kUsedEvery) % std::size(kUsed)];
    s += "  const setting = process.env." + std::string(name) + ";\n";
  }
  s += "  return <View><Text>{value0}</Text></View>;\n}\n";
  return s;
}

struct Tree {
  std::string root, namesFile;
  std::vector<std::string> files;
  std::set<std::string> wanted;

  Tree() {
    root = benchsupport::MakeTreeDir("publish-envscan", "/dev/shm");
    std::string env;
    for (const auto& n : EnvNames()) {
      env += n + "=value-of-" + n + "\n";
      wanted.insert(n);
    }
    if (!base::WriteFileAtomic(root + "/mobile/.env", env)) std::abort();
    files.push_back("mobile/.env");
    int index = 0;
    for (int f = 0; f < kFolders; ++f) {
      const std::string dir = "mobile/src/screens" + std::to_string(f);
      if (!base::MkdirAll(root + "/" + dir)) std::abort();
      for (int i = 0; i < kFilesPerFolder; ++i, ++index) {
        const std::string rel = dir + "/Screen" + std::to_string(i) + ".tsx";
        if (!base::WriteFileAtomic(root + "/" + rel, Source(f, i, index), 0644)) std::abort();
        files.push_back(rel);
      }
    }
    std::string names;
    for (const auto& n : wanted) names += n + "\n";
    namesFile = root + "/names.txt";
    if (!base::WriteFileAtomic(namesFile, names)) std::abort();
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_NamesInAppCode(benchmark::State& state) {
  Tree& t = tree();
  size_t found = 0;
  for (auto _ : state) found = publish::namesInAppCode(t.root, "mobile", t.files, t.wanted).size();
  if (found != std::size(kUsed)) state.SkipWithError("the scan did not find the names the code mentions");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
}

void Ripgrep(benchmark::State& state, std::vector<std::string> extra) {
  Tree& t = tree();
  base::Command c;
  c.program = "rg";
  c.args = std::move(extra);
  for (std::string a : {"-w", "-f", t.namesFile.c_str(), "--", "mobile/src"}) c.args.push_back(a);
  c.dir = t.root;
  size_t lines = 0;
  for (auto _ : state) {
    auto r = base::RunCapture(c, std::chrono::minutes(2));
    if (!r || !r->status.ok()) {
      state.SkipWithError("rg failed");
      return;
    }
    lines = static_cast<size_t>(std::count(r->out.begin(), r->out.end(), '\n'));
  }
  if (lines != kFolders * kFilesPerFolder / kUsedEvery) state.SkipWithError("rg found other lines");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.files.size()));
}

void BM_Ripgrep(benchmark::State& state) { Ripgrep(state, {}); }
void BM_RipgrepOneThread(benchmark::State& state) { Ripgrep(state, {"-j1"}); }

BENCHMARK(BM_NamesInAppCode)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Ripgrep)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RipgrepOneThread)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  tree();  // the files are written before any timing
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_NamesInAppCode"), rg = t.Seconds("BM_Ripgrep"),
                 rg1 = t.Seconds("BM_RipgrepOneThread");
    if (ours > 0 && rg > 0)
      std::printf("env-name scan of 20,000 files for 40 names: %.1f ms vs rg -w -f %.1f ms, speed ratio %.2f "
                  "(target at least 1.00)\n",
                  ours * 1e3, rg * 1e3, rg / ours);
    if (ours > 0 && rg1 > 0)
      std::printf("beside rg -j1 -w -f: %.1f ms, speed ratio %.2f\n", rg1 * 1e3, rg1 / ours);
  });
}
