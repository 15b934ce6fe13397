// The Google Play bundle upload (PlayUpload: open the edit, stream the
// bundle, set the track, commit) of a 64 MiB bundle to the stores' stand-in,
// beside `curl -T` of the same file to the same upload route of the same
// stand-in in the same run, which reads and digests every byte as it does
// for ours (target: at least 0.8x curl's throughput), and the growth of this
// process's peak resident memory over the uploads (target: at most 16 MiB).
// The bundle is written once to a folder on disk (QUENLOR_BENCH_DIR, else
// /var/tmp) and removed at the end; both sides read it from the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/internal/publish/internal.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "pkg/base/file.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"

namespace {

using namespace quenlor;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSize = 64 * kMiB;
constexpr const char* kPkg = "com.example.bench";

struct Setup {
  std::string dir, project, bundle;
  testsupport::StoreStandIn store;
  std::unique_ptr<publish::Manager> mgr;
  long peakBefore = 0, peakAfter = 0;

  Setup() {
    dir = benchsupport::MakeTreeDir("publish-upload");
    project = dir + "/project";
    const std::string out = project + "/android/app/build/outputs/bundle/release";
    if (!base::MkdirAll(out)) std::abort();
    bundle = out + "/app-release.aab";
    // Random bytes: nothing along the way may profit from zeros or repeats.
    std::mt19937_64 rng(7);
    benchsupport::WriteRandomFile(bundle, kSize, rng, 0600);

    auto sa = testsupport::MakeServiceAccount(dir, {.tokenUri = store.TokenURL()});
    store.AddServiceAccount(sa.clientEmail, sa.privateKeyPem);
    store.AddPlayApp(kPkg, 1);
    publish::Deps d;
    d.configDir = dir;
    d.endpoints.playHost = store.URL();
    d.endpoints.googleTokenURL = store.TokenURL();
    mgr = std::make_unique<publish::Manager>(std::move(d));
    v1::PublishCredentialSet req;
    req.mutable_google()->set_service_account_json(sa.json);
    if (!mgr->SetCredential(req)) std::abort();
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

void BM_PlayUpload(benchmark::State& state) {
  Setup& s = setup();
  benchsupport::ResetPeakRss();
  s.peakBefore = benchsupport::SelfStatusKb("VmHWM");
  for (auto _ : state) {
    auto res = s.mgr->PlayUpload(kPkg, s.project, "internal");
    if (!res) {
      state.SkipWithError(res.error().message().c_str());
      return;
    }
  }
  s.peakAfter = benchsupport::SelfStatusKb("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlUpload(benchmark::State& state) {
  Setup& s = setup();
  // curl sends to the same route with a token the stand-in issued and an
  // edit of its own, opened untimed.
  auto tokens = s.store.IssuedTokens();
  if (tokens.empty()) {
    state.SkipWithError("no access token issued yet");
    return;
  }
  nlohmann::json edit;
  const std::string base = s.store.URL();
  auto r =
      publish::playJSON(s.mgr->state(), tokens.back(), "POST",
                        base + "/androidpublisher/v3/applications/" + std::string(kPkg) + "/edits", nullptr, &edit);
  if (!r.ok()) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  const std::string url = base + "/upload/androidpublisher/v3/applications/" + std::string(kPkg) + "/edits/" +
                          httpc::EscapePathSegment(edit.value("id", "")) + "/bundles?uploadType=media";
  for (auto _ : state) {
    benchsupport::RunTool({"curl", "-sSf", "-o", "/dev/null", "-X", "POST", "-T", s.bundle, "-H",
                           "Authorization: Bearer " + tokens.back(), "-H", "Content-Type: application/octet-stream",
                           "-H", "Expect:", url});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Ours first: curl reuses the token it issued.
BENCHMARK(BM_PlayUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_CurlUpload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the bundle is written before any timing
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_PlayUpload"), curl = t.Seconds("BM_CurlUpload");
    if (ours > 0 && curl > 0)
      std::printf(
          "Play bundle upload of 64 MiB to the stand-in: %.0f ms vs curl -T %.0f ms, throughput ratio %.2f "
          "(target at least 0.80)\n",
          ours * 1e3, curl * 1e3, curl / ours);
    std::printf("peak resident memory growth over the uploads: %.1f MiB (target at most 16)\n",
                static_cast<double>(setup().peakAfter - setup().peakBefore) / 1024.0);
  });
  return rc;
}
