// The update package's signature check (VerifyFile: the file's BLAKE2b-512
// digest computed over mapped windows of the file, then the Ed25519 checks)
// of a 200 MB package, beside `minisign -Vm` of the same file with the same
// key and signature in the same run (target: ours at least as fast, a ratio
// of at most 1.00), with the growth of this process's peak resident memory
// over our checks (target: at most 32 MiB; the package is never held whole).
// The legacy form, which signs the bytes themselves, is timed too. The files
// are made in QUENLOR_BENCH_DIR, else /var/tmp, and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "desktop/updates/minisign.h"
#include "pkg/base/file.h"

namespace {

using namespace quenlor;
using namespace quenlor::desktop::updates;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kTotal = 200 * 1000 * 1000;

struct Setup {
  std::string dir, package, pub, sec, sig, legacy_sig;
  PublicKey key;
  Signature signature, legacy;
  long rss_before = 0, peak_after = 0;

  Setup() {
    dir = benchsupport::MakeTreeDir("update-verify");
    package = dir + "/quenlor-0.2.49.tar.gz";
    pub = dir + "/minisign.pub";
    sec = dir + "/minisign.key";
    sig = dir + "/package.minisig";
    legacy_sig = dir + "/package-legacy.minisig";
    // Incompressible bytes, as a gzip package is.
    std::mt19937_64 rng(11);
    benchsupport::WriteRandomFile(package, kTotal, rng);
    benchsupport::RunTool({"minisign", "-G", "-W", "-p", pub, "-s", sec});
    benchsupport::RunTool({"minisign", "-S", "-s", sec, "-m", package, "-x", sig});
    benchsupport::RunTool({"minisign", "-S", "-l", "-s", sec, "-m", package, "-x", legacy_sig});
    auto k = ParsePublicKey(base::ReadFile(pub).value_or(""));
    auto s = ParseSignature(base::ReadFile(sig).value_or(""));
    auto l = ParseSignature(base::ReadFile(legacy_sig).value_or(""));
    if (!k || !s || !l) std::abort();
    key = *k;
    signature = *s;
    legacy = *l;
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_VerifyFile(benchmark::State& state) {
  Setup& s = setup();
  benchsupport::ResetPeakRss();
  s.rss_before = benchsupport::SelfStatusKb("VmRSS");
  for (auto _ : state) {
    auto st = VerifyFile(s.key, s.signature, s.package);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  s.peak_after = benchsupport::SelfStatusKb("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_VerifyFileLegacy(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto st = VerifyFile(s.key, s.legacy, s.package);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_MinisignVm(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchsupport::RunTool({"minisign", "-V", "-q", "-p", s.pub, "-x", s.sig, "-m", s.package});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_MinisignVmLegacy(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    benchsupport::RunTool({"minisign", "-V", "-q", "-p", s.pub, "-x", s.legacy_sig, "-m", s.package});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// The file is read once untimed first, so that every run finds it in the
// page cache alike.
BENCHMARK(BM_MinisignVm)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerifyFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MinisignVmLegacy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyFileLegacy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the package and its signatures are made before any timing
  benchsupport::RunTool({"minisign", "-V", "-q", "-p", setup().pub, "-x", setup().sig, "-m", setup().package});
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_VerifyFile"), anchor = t.Seconds("BM_MinisignVm");
    const double ours_l = t.Seconds("BM_VerifyFileLegacy"), anchor_l = t.Seconds("BM_MinisignVmLegacy");
    if (ours > 0 && anchor > 0)
      std::printf(
          "signature check of a %.0f MB package: %.0f ms vs minisign -Vm %.0f ms, time ratio %.2f (target at most "
          "1.00)\n",
          static_cast<double>(kTotal) / 1e6, ours * 1e3, anchor * 1e3, ours / anchor);
    if (ours_l > 0 && anchor_l > 0)
      std::printf("legacy signature: %.0f ms vs minisign -Vm %.0f ms, time ratio %.2f\n", ours_l * 1e3, anchor_l * 1e3,
                  ours_l / anchor_l);
    std::printf("peak resident memory growth over the checks: %.1f MiB (target at most 32 MiB)\n",
                static_cast<double>(setup().peak_after - setup().rss_before) / 1024.0);
  });
  return rc;
}
