// Telemetry on the caller's side: scrubbing throughput over a mebibyte of
// mixed log text (target: at least 50 MB/s), its growth from 1 KiB to 1 MiB
// for mixed and adversarial texts (long base64-like runs, runs that keep a
// rule's expression busy; the time must grow linearly), and the cost of one
// Track call on the caller's thread (target: under 2 µs per event).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/telemetry/telemetry.h"

namespace {

using quenlor::telemetry::Scrubber;

const std::vector<std::string>& MixedLines() {
  static const std::vector<std::string> lines = {
      "time=2026-01-02T03:04:05.678Z level=INFO msg=\"peer connected\" component=peer id=4f2a",
      "GET https://api.example.com/v1/devices?token=abc123&x=1 took 120ms",
      "open /home/tester/projects/app/src/main.ts: no such file or directory",
      "dial tcp 10.0.0.12:443: connect: connection refused",
      "user bob.smith@example.com signed in from 2001:db8:85a3:0:0:8a2e:370:7334",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N",
      "commit 3f786850e387550fdab836ed7e6dc881de23001b merged into main by the automation",
      "git push https://bob:s3cret@github.com/acme/app.git refused: protected branch",
      "the quick brown fox jumps over the lazy dog while the build keeps running",
      "password=hunter2 api_key: sk_live_4eC39HqLyjWDarjtT1zdp7dc session_id=99",
      "C:\\Users\\Alice\\AppData\\Roaming\\quenlor\\config.toml could not be read",
      "npm ERR! code ERESOLVE while resolving react-native@0.74.1 for /Users/carol/app",
  };
  return lines;
}

std::string Mixed(size_t bytes) {
  std::string out;
  size_t i = 0;
  while (out.size() < bytes) {
    out += MixedLines()[i++ % MixedLines().size()];
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

std::string Base64Run(size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string out(bytes, 'A');
  for (auto& c : out) c = kAlphabet[rng() % 64];
  return out;
}

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

enum Kind { kMixed, kBase64, kKeyRun, kSchemes, kDotted, kColons, kPemOpen, kAtSigns };

std::string Input(Kind k, size_t bytes) {
  switch (k) {
    case kMixed: return Mixed(bytes);
    case kBase64: return Base64Run(bytes);
    case kKeyRun: return Repeat("token_token-secret", bytes);           // rule 5's key class, no separator
    case kSchemes: return Repeat("https://http://", bytes);               // URL rules restart everywhere
    case kDotted: return Repeat("1.2.", bytes);                           // IPv4 near-misses
    case kColons: return Repeat("abcd:", bytes);                          // IPv6 near-misses
    case kPemOpen: return Repeat("-----BEGIN RSA PRIVATE KEY-----\n", bytes);  // no end marker
    case kAtSigns: return Repeat("a.b@c", bytes);                         // e-mail near-misses
  }
  return {};
}

const Scrubber& Rules() {
  static const Scrubber s("/home/tester");
  return s;
}

void BM_ScrubMixed1MiB(benchmark::State& state) {
  const std::string text = Mixed(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(Rules().Scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubMixed1MiB)->Unit(benchmark::kMillisecond);

void BM_ScrubGrowth(benchmark::State& state) {
  const std::string text = Input(static_cast<Kind>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(Rules().Scrub(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(1));
}
#define GROWTH(kind, label)                                                                          \
  BENCHMARK(BM_ScrubGrowth)->Name("BM_ScrubGrowth/" label)->ArgsProduct({{kind}, {1 << 10, 16 << 10, \
      256 << 10, 1 << 20}})->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond)
GROWTH(kMixed, "mixed");
GROWTH(kBase64, "base64");
GROWTH(kKeyRun, "keyrun");
GROWTH(kSchemes, "schemes");
GROWTH(kDotted, "dotted");
GROWTH(kColons, "colons");
GROWTH(kPemOpen, "pem-open");
GROWTH(kAtSigns, "at-signs");

void BM_Track(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-telemetry-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  quenlor::telemetry::Options o;
  o.dir = dir ? dir : "/tmp";
  auto u = quenlor::telemetry::Start(o);
  int i = 0;
  for (auto _ : state) {
    quenlor::telemetry::Track("terminal.open", {{"kind", "shell"}, {"cols", 120}, {"restored", true}, {"n", ++i}});
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  u->Close();
  std::string cmd = std::string("rm -rf ") + o.dir;
  if (dir) (void)!system(cmd.c_str());
}
BENCHMARK(BM_Track)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
