// The agent's start-up costs: loading a typical config.toml, and the whole
// process time of `quenlor-agent version` beside `git --version`.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "agent/internal/core/config.h"
#include "pkg/base/process.h"

namespace {

const char* kTypicalConfig = R"(api_url = "https://api.quenlor.dev"
device_id = "4f9c2a71d0b84e3a"
device_token = "dt_0123456789abcdef0123456789abcdef"
log_level = "info"
scrollback_bytes = 2097152
keep_awake = "working"

[features]
terminal = true
files = true
forward = true
emulator = true
devices = true
git = true
exec = true
publish = true
integrations = false

[files]
root = "/home/ann/Projects"
previous_roots = ["/home/ann/Old"]
linked = [{ path = "/home/ann/apps/shop", name = "Shop" }]

[forward]
allowed_ports = [3000, 8081, 19000]

[[emulators]]
name = "Pixel 8"
platform = "android"
stream_port = 8886
stream_kind = "h264"
start = "emulator -avd Pixel_8"
stop = "adb emu kill"
)";

void BM_LoadConfig(benchmark::State& state) {
  char dir[] = "/tmp/quenlor-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(dir) + "/config.toml";
  std::ofstream(path) << kTypicalConfig;
  for (auto _ : state) {
    auto c = quenlor::core::Load(path);
    if (!c) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMicrosecond);

double RunOnce(const std::string& program, const std::string& arg) {
  quenlor::base::Command cmd;
  cmd.program = program;
  cmd.args = {arg};
  auto start = std::chrono::steady_clock::now();
  auto out = quenlor::base::RunCapture(cmd, std::chrono::seconds(10));
  auto end = std::chrono::steady_clock::now();
  if (!out || !out->status.ok()) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// Whole-process time of each command; the ratio is printed as a counter.
void BM_ProcessStart(benchmark::State& state) {
  double agent = 0, git = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double a = RunOnce(QUENLOR_AGENT_BIN, "version");
    double g = RunOnce("git", "--version");
    if (a < 0 || g < 0) {
      state.SkipWithError("a command failed");
      return;
    }
    agent += a;
    git += g;
    ++n;
  }
  state.counters["agent_version_ms"] = agent / n * 1e3;
  state.counters["git_version_ms"] = git / n * 1e3;
  state.counters["ratio_agent_to_git"] = agent / git;
}
BENCHMARK(BM_ProcessStart)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
