// Signing and checking of peer session signatures: every offer and answer
// between two devices costs one of each.
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/identity/identity.h"

namespace {

using namespace quenlor;

const char* kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

void BM_SignFingerprint(benchmark::State& state) {
  auto id = identity::Generate().value();
  std::string nonce = identity::NewNonce().value();
  int64_t t = 1'700'000'000;
  for (auto _ : state) {
    auto sig = id.SignFingerprint(kFingerprint, "0123456789abcdef0123456789abcdef", nonce, t);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignFingerprint);

void BM_VerifyFingerprint(benchmark::State& state) {
  auto id = identity::Generate().value();
  std::string nonce = identity::NewNonce().value();
  int64_t t = 1'700'000'000;
  std::string pub = id.Public();
  std::string sig = id.SignFingerprint(kFingerprint, "0123456789abcdef0123456789abcdef", nonce, t).value();
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(t + 5));
  for (auto _ : state) {
    auto st = identity::VerifyFingerprint(pub, kFingerprint, "0123456789abcdef0123456789abcdef", nonce, t, sig, now);
    if (!st) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyFingerprint);

void BM_ExtractFingerprint(benchmark::State& state) {
  std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                    "a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                    "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                    "a=fingerprint:sha-256 " + std::string(kFingerprint) + "\r\na=setup:actpass\r\n";
  for (auto _ : state) {
    auto fp = identity::ExtractFingerprint(sdp);
    benchmark::DoNotOptimize(fp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtractFingerprint);

}  // namespace

BENCHMARK_MAIN();
