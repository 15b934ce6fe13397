// The toolchain environment that every child of the desktop application gets
// (store::ToolchainEnv, built afresh for each start so that a tool installed
// a moment ago is seen at once), on a toolchain where every component is
// present, beside its anchor: a bare stat(2) of the same candidate paths, the
// least any fresh look at the folder can cost. The figures to hold: ours at
// most 100 µs per call, and its ratio to the anchor.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/fixture_dir.h"
#include "desktop/store/store.h"
#include "pkg/base/file.h"

namespace {

using namespace quenlor;
namespace store = quenlor::desktop::store;

// Every file of a full toolchain that the environment looks at.
const std::vector<std::string> kLayout = {
    "node/bin/node",
    "node/lib/node_modules/npm/bin/npm-cli.js",
    "jdk-17/bin/java",
    "jdk-17/Contents/Home/bin/java",
    "android-sdk/platform-tools/adb",
    "android-sdk/emulator/emulator",
    "android-sdk/cmdline-tools/latest/bin/sdkmanager",
    "gh/bin/gh",
    "git/cmd/git",
    "git/mingw64/bin/git",
    "git/usr/bin/sleep",
    "git/bin/bash",
    "ollama/bin/ollama",
    "ollama/ollama",
    "pi/bin/pi",
    "pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js",
    "aider/bin/aider",
};

// The 20 paths ToolchainEnv asks about, in its order: the program folders,
// then the Pi entry, node's program and android-sdk (node, the JDK's bin
// and ollama are answered by the program folders' look).
const std::vector<std::string> kCandidates = {
    "node/bin",
    "node",
    "jdk-17/bin",
    "jdk-17/Contents/Home/bin",
    "android-sdk/platform-tools",
    "android-sdk/emulator",
    "android-sdk/cmdline-tools/latest/bin",
    "gh/bin",
    "git/cmd",
    "git/mingw64/bin",
    "git/usr/bin",
    "git/bin",
    "ollama/bin",
    "ollama",
    "pi/bin",
    "pi",
    "aider/bin",
    "pi/lib/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js",
    "node/bin/node",
    "android-sdk",
};

struct Fixture {
  std::string config, root;
  Fixture() {
    config = benchsupport::MakeTreeDir("toolchain-env", "/dev/shm");
    root = config + "/quenlor/toolchain";
    for (const auto& rel : kLayout) {
      const std::string p = root + "/" + rel;
      std::filesystem::create_directories(std::filesystem::path(p).parent_path());
      if (!base::WriteFileAtomic(p, "x", 0755)) std::abort();
    }
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    (void)store::BasePath();  // taken once per process, outside the timing
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(config, ec);
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_ToolchainEnv(benchmark::State& state) {
  TheFixture();
  size_t vars = 0;
  for (auto _ : state) {
    auto env = store::ToolchainEnv();
    vars = env.size();
    benchmark::DoNotOptimize(env);
  }
  if (vars != 14) state.SkipWithError("the full layout should give all 14 variables");
  state.counters["vars"] = static_cast<double>(vars);
}
BENCHMARK(BM_ToolchainEnv);

void BM_AnchorStatCandidates(benchmark::State& state) {
  const std::string root = TheFixture().root;
  std::vector<std::string> paths;
  for (const auto& rel : kCandidates) paths.push_back(root + "/" + rel);
  for (auto _ : state) {
    int found = 0;
    for (const auto& p : paths) {
      struct stat st {};
      found += ::stat(p.c_str(), &st) == 0;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["stats"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_AnchorStatCandidates);

}  // namespace

BENCHMARK_MAIN();
