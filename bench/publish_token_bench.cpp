// The App Store Connect token's ES256 signing (appleJWT, which parses the
// stored key and signs header and claims, as every request of the publishing
// service does) beside the openssl program signing the same inputs with
// `openssl dgst -sha256 -sign key.pem`, one process per signature as a shell
// loop would run it. Both sign the same N signing inputs in each iteration.
// The figure to hold is the ratio of openssl's time to ours (at least 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;

constexpr int kTokens = 50;
constexpr int64_t kStart = 1767139200;

/// The key, the Apple record, a State whose clock moves one second per
/// token, and the N signing inputs its tokens sign, in files for openssl.
struct Setup {
  std::string dir;
  std::string keyFile;
  publish::AppleCred cred;
  std::unique_ptr<publish::State> state;
  std::atomic<int64_t> tick{0};
  std::vector<std::string> inputFiles;

  Setup() {
    dir = benchsupport::MakeTreeDir("publish-token", "/dev/shm");
    keyFile = dir + "/key.pem";
    benchsupport::RunTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                           keyFile});
    cred.IssuerID = "57246542-96fe-1a63-e053-0824d011072a";
    cred.KeyID = "2X9R4HXF34";
    cred.P8PEM = base::ReadFile(keyFile).value();
    publish::Deps d;
    d.configDir = dir;
    d.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kStart + tick.fetch_add(1) % kTokens));
    };
    state = std::make_unique<publish::State>(std::move(d));
    for (int i = 0; i < kTokens; i++) {
      std::string token = publish::appleJWT(*state, cred, std::chrono::seconds(900)).value();
      std::string input = token.substr(0, token.rfind('.'));
      inputFiles.push_back(dir + "/input-" + std::to_string(i));
      if (!base::WriteFileAtomic(inputFiles.back(), input)) std::abort();
    }
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

void BM_AppleJWT(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    for (int i = 0; i < kTokens; i++) {
      auto token = publish::appleJWT(*s.state, s.cred, std::chrono::seconds(900));
      if (!token) state.SkipWithError("signing failed");
      benchmark::DoNotOptimize(token);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_AppleJWT)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseKey(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) benchmark::DoNotOptimize(publish::parseECPrivateKey(s.cred.P8PEM));
}
BENCHMARK(BM_ParseKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SignES256(benchmark::State& state) {
  Setup& s = TheSetup();
  auto key = publish::parseECPrivateKey(s.cred.P8PEM).value();
  for (auto _ : state) benchmark::DoNotOptimize(publish::signES256(key, "header.claims"));
}
BENCHMARK(BM_SignES256)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpensslDgstSign(benchmark::State& state) {
  Setup& s = TheSetup();
  for (auto _ : state) {
    for (const std::string& in : s.inputFiles) {
      benchsupport::RunTool({"openssl", "dgst", "-sha256", "-sign", s.keyFile, "-out", "/dev/null", in});
    }
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_OpensslDgstSign)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatio(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_AppleJWT"), openssl = t.Seconds("BM_OpensslDgstSign");
  std::printf("\nES256 signing of %d App Store Connect tokens (P-256 key parsed for each)\n", kTokens);
  if (ours > 0 && openssl > 0) {
    std::printf("appleJWT %9.3f ms (%7.1f us a token)   openssl dgst -sign %9.1f ms (%7.1f us a signature)   "
                "ratio %8.1fx (target 1x or more)\n",
                ours * 1e3, ours * 1e6 / kTokens, openssl * 1e3, openssl * 1e6 / kTokens, openssl / ours);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatio); }
