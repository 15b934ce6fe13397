// Sealed boxes: opening a 1 KiB and a 1 MiB box, making a key pair, and the
// ML-KEM-768 half of the key wrap. The anchor is the same work done by the
// independent implementations under node (testsupport/node/sealbox_bench.mjs:
// @noble/post-quantum, @hpke/*, node's crypto and zlib) in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/sealbox/mlkem768.h"
#include "pkg/sealbox/sealbox.h"

namespace {

using namespace quenlor;

constexpr std::string_view kAD = "evt_0123456789";

// Event-like content: JSON text with a random part, about half compressible.
std::string Content(size_t n) {
  std::mt19937 rng(7);
  std::string s = R"({"from":"someone@example.com","subject":"build report","text":")";
  static const char* hex = "0123456789abcdef";
  while (s.size() < n - 2) s += (s.size() % 3) ? hex[rng() % 16] : ' ';
  s.resize(n - 2);
  return s + "\"}";
}

struct Fixture {
  sealbox::KeyPair key = sealbox::GenerateKey().value();
  std::string small = sealbox::Seal({key.public_key}, kAD, Content(1024)).value();
  std::string large = sealbox::Seal({key.public_key}, kAD, Content(1 << 20)).value();
};
const Fixture& F() {
  static const Fixture f;
  return f;
}

void OpenBox(benchmark::State& state, const std::string& box, size_t content) {
  const auto& f = F();
  for (auto _ : state) {
    auto r = sealbox::Open(f.key.private_key, kAD, box, 1 << 20);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content));
}
void BM_Open1KiB(benchmark::State& state) { OpenBox(state, F().small, 1024); }
void BM_Open1MiB(benchmark::State& state) { OpenBox(state, F().large, 1 << 20); }
BENCHMARK(BM_Open1KiB)->UseRealTime();
BENCHMARK(BM_Open1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sealbox::GenerateKey());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateKey)->UseRealTime();

void BM_MLKEMEncaps(benchmark::State& state) {
  auto kp = sealbox::KeyGen().value();
  for (auto _ : state) benchmark::DoNotOptimize(sealbox::Encaps(kp.ek));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEMEncaps)->UseRealTime();

void BM_MLKEMDecaps(benchmark::State& state) {
  auto kp = sealbox::KeyGen().value();
  auto enc = sealbox::Encaps(kp.ek).value();
  for (auto _ : state) benchmark::DoNotOptimize(sealbox::Decaps(kp.dk, enc.ciphertext));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEMDecaps)->UseRealTime();

// The node anchor's operations per second, or an empty object.
nlohmann::json RunAnchor() {
  const std::string dir = QUENLOR_TEST_NODE_DIR;
  const auto& f = F();
  nlohmann::json in = {{"sk", base::HexEncode(f.key.private_key)}, {"ad", base::HexEncode(kAD)}, {"label", std::string(sealbox::kInfoLabel)},
                       {"boxes", {{"1KiB", base::HexEncode(f.small)}, {"1MiB", base::HexEncode(f.large)}}}};
  char tmpl[] = "/tmp/bench_sealbox_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0 || !base::WriteFull(fd, in.dump())) return nlohmann::json::object();
  ::close(fd);
  base::Command cmd;
  cmd.program = "node";
  cmd.args = {dir + "/sealbox_bench.mjs", tmpl};
  cmd.dir = dir;
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(120));
  ::unlink(tmpl);
  if (!out || out->status.code != 0) {
    std::fprintf(stderr, "node anchor failed: %s\n", out ? out->err.c_str() : out.error().what());
    return nlohmann::json::object();
  }
  auto doc = base::ParseJSON(out->out);
  return doc ? *doc : nlohmann::json::object();
}

void PrintRatios(const benchsupport::Timings& t) {
  const auto node = RunAnchor();
  struct Row { const char* what; const char* ours; const char* theirs; double bytes; };
  const Row rows[] = {
      {"open 1 KiB box", "BM_Open1KiB", "open_1KiB", 1024},
      {"open 1 MiB box", "BM_Open1MiB", "open_1MiB", 1 << 20},
      {"generate key pair", "BM_GenerateKey", "keygen", 0},
      {"ML-KEM-768 encapsulation", "BM_MLKEMEncaps", "mlkem_encaps", 0},
      {"ML-KEM-768 decapsulation", "BM_MLKEMDecaps", "mlkem_decaps", 0},
  };
  std::printf("\n%-26s %12s %10s %12s %8s\n", "operation", "ours/s", "MB/s", "node/s", "ratio");
  for (const auto& r : rows) {
    const double ours = t.ItemsPerSecond(r.ours);
    const double theirs = node.contains(r.theirs) ? node[r.theirs].get<double>() : 0;
    std::printf("%-26s %12.1f %10s %12.1f %8s\n", r.what, ours,
                r.bytes > 0 ? std::to_string(ours * r.bytes / 1e6).substr(0, 7).c_str() : "-", theirs,
                theirs > 0 ? std::to_string(ours / theirs).substr(0, 6).c_str() : "-");
  }
  std::printf("(ratio = ours / node: above 1 is faster than the anchor)\n");
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
