// The desktop's telemetry scrubber beside the agent's, in the same run, over
// the same ~10 MB of log lines: mostly clean lines with a sprinkling of
// addresses with queries, tokens, keys, e-mail and IP addresses and home
// folders. Once as one text (the whole log, as a stack or a long message is
// scrubbed) and once line by line (as breadcrumbs are). The figure to hold
// is the ratio agent / desktop of the whole-text run (1.00 or more: the
// desktop's is at least as fast). Then the desktop's time from 16 KiB to
// 4 MiB of texts that keep its scans and windows busy (it must grow
// linearly).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/telemetry/scrub.h"
#include "bench/timings.h"
#include "desktop/scrub/scrub.h"

namespace {

constexpr size_t kBytes = 10 << 20;

const char* const kClean[] = {
    "time=2026-01-02T03:04:05.678Z level=INFO msg=\"peer connected\" component=peer id=4f2a",
    "time=2026-01-02T03:04:05.912Z level=DEBUG msg=\"frame sent\" component=wire bytes=1432 channel=term",
    "the quick brown fox jumps over the lazy dog while the build keeps running",
    "[supervisor] agent started, pid 41233, waiting for its first line",
    "compiling src/components/Button.tsx (12 of 240 modules)",
    "npm WARN deprecated inflight@1.0.6: This module is not supported, and leaks memory",
    "webpack compiled successfully in 1843 ms",
    "[info] update check: the installed version is the newest",
    "Error: connect ECONNREFUSED while loading the project list, retrying in 3s",
    "    at Object.<anonymous> (src/index.ts:12:5)",
    "    at Module._compile (node:internal/modules/cjs/loader:1256:14)",
    "gradle: Task :app:compileDebugKotlin UP-TO-DATE",
    "exit code 1 after 2.4s; see the output above for the first error",
    "level=WARN msg=\"slow request\" component=http path=/v1/devices took=1.2s",
};
const char* const kDirty[] = {
    "GET https://api.example.com/v1/devices?token=abc123&x=1 took 120ms",
    "open /home/tester/projects/app/src/main.ts: no such file or directory",
    "dial tcp 10.0.0.12:443: connect: connection refused",
    "user bob.smith@example.com signed in from 2001:db8:85a3:0:0:8a2e:370:7334",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N",
    "commit 3f786850e387550fdab836ed7e6dc881de23001b merged into main by the automation",
    "password=hunter2 api_key: sk_live_4eC39HqLyjWDarjtT1zdp7dc session_id=99",
    "loading /home/carol/.config/quenlor/config.toml",
    "push refused for ghp_16C7e42F292c6912E7710c838347Ae178B4a on /Users/dave/app",
    "wss://relay.example.com/ws?t=7f00a1 closed: 1006",
};

// About one line in eight holds something to hide.
std::string Log() {
  std::mt19937 rng(11);
  std::string out;
  out.reserve(kBytes + 256);
  while (out.size() < kBytes) {
    const bool dirty = rng() % 8 == 0;
    out += dirty ? kDirty[rng() % std::size(kDirty)] : kClean[rng() % std::size(kClean)];
    out += '\n';
  }
  return out;
}

const std::string& TheLog() {
  static const std::string log = Log();
  return log;
}

const std::vector<std::string_view>& TheLines() {
  static const std::vector<std::string_view> lines = [] {
    std::vector<std::string_view> v;
    std::string_view s = TheLog();
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      nl = nl == std::string_view::npos ? s.size() : nl;
      v.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }();
  return lines;
}

void BM_AgentWhole(benchmark::State& state) {
  quenlor::telemetry::Scrubber s("/home/tester");
  for (auto _ : state) benchmark::DoNotOptimize(s.Scrub(TheLog()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheLog().size()));
}
BENCHMARK(BM_AgentWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DesktopWhole(benchmark::State& state) {
  quenlor::desktop::scrub::Scrubber s("/home/tester");
  for (auto _ : state) benchmark::DoNotOptimize(s.Scrub(TheLog(), TheLog().size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheLog().size()));
}
BENCHMARK(BM_DesktopWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentLines(benchmark::State& state) {
  quenlor::telemetry::Scrubber s("/home/tester");
  for (auto _ : state)
    for (std::string_view l : TheLines()) benchmark::DoNotOptimize(s.Scrub(l));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheLog().size()));
}
BENCHMARK(BM_AgentLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DesktopLines(benchmark::State& state) {
  quenlor::desktop::scrub::Scrubber s("/home/tester");
  for (auto _ : state)
    for (std::string_view l : TheLines()) benchmark::DoNotOptimize(s.Scrub(l, 300));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TheLog().size()));
}
BENCHMARK(BM_DesktopLines)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

enum Kind { kKeyLines, kWideSpace, kSeparators, kDots, kPemOpen, kLongKey };

std::string Input(Kind k, size_t bytes) {
  switch (k) {
    case kKeyLines: return "token" + Repeat("\n \n", bytes);                   // a window that grows to the end
    case kWideSpace: return "password" + Repeat("\xC2\xA0\n", bytes);         // the same over Unicode white space
    case kSeparators: return Repeat("api_key :x=", bytes);                      // a key before every separator
    case kDots: return Repeat("\xD9\xA1.\xC3\xA9.", bytes);                   // rule 11's checked starts
    case kPemOpen: return Repeat("-----BEGIN RSA PRIVATE KEY-----\n", bytes);  // no end line
    case kLongKey: return Repeat("\xC3\xA9" + std::string(30, 'a') + "-", bytes) + "token=x";
  }
  return {};
}

void BM_DesktopGrowth(benchmark::State& state) {
  const std::string text = Input(static_cast<Kind>(state.range(0)), static_cast<size_t>(state.range(1)));
  quenlor::desktop::scrub::Scrubber s("/home/tester");
  for (auto _ : state) benchmark::DoNotOptimize(s.Scrub(text, 16384));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(1));
}
#define GROWTH(kind, label)                                                                        \
  BENCHMARK(BM_DesktopGrowth)->Name("BM_DesktopGrowth/" label)->ArgsProduct({{kind}, {16 << 10,    \
      256 << 10, 4 << 20}})->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond)
GROWTH(kKeyLines, "key-lines");
GROWTH(kWideSpace, "wide-space");
GROWTH(kSeparators, "separators");
GROWTH(kDots, "dots");
GROWTH(kPemOpen, "pem-open");
GROWTH(kLongKey, "long-key");

void PrintRatio(const quenlor::benchsupport::Timings& t) {
  std::printf("\nScrubbing %.1f MB of log lines (%zu lines), agent's scrubber / desktop's\n", TheLog().size() / 1e6,
              TheLines().size());
  auto row = [&](const char* what, const char* agent, const char* desktop, const char* target) {
    const double a = t.Seconds(agent), d = t.Seconds(desktop);
    if (a > 0 && d > 0)
      std::printf("%-14s agent %8.1f ms   desktop %8.1f ms   ratio %5.2f%s\n", what, a * 1e3, d * 1e3, a / d, target);
  };
  row("one text", "BM_AgentWhole", "BM_DesktopWhole", " (target 1.00 or more)");
  row("line by line", "BM_AgentLines", "BM_DesktopLines", "");
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
