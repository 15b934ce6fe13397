// The App Store listing's load (AsRecord::load) of an app with a version
// being prepared, against the stores' stand-in answering every App Store
// Connect request 50 ms late, beside curl making the same reads one after
// another on one kept-alive connection in the same run. The load makes its
// reads one at a time, so both are bound by the round trips; the program
// prints the round trips, both wall times and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/publish/appstore.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/strings.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"

namespace {

using namespace quenlor;
using Store = testsupport::StoreStandIn;

constexpr const char *kIssuer = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr const char *kApp = "6400000001";
constexpr std::chrono::milliseconds kLatency{50};

struct Setup {
  std::string dir;
  Store store;
  std::unique_ptr<publish::Manager> mgr;
  std::string token;
  std::vector<std::string> targets;  ///< the load's requests under /api, in order
  size_t roundTrips = 0;

  Setup() {
    dir = benchsupport::MakeTreeDir("publish-listing");
    auto key = testsupport::MakeAscKey(dir, "BENCH12345");
    store.AddAscKey(kIssuer, key.keyId, key.pem);
    store.AddApp({.id = kApp, .name = "Bench", .bundleId = "com.example.bench"});
    std::string pre = store.AddPreReleaseVersion({.version = "2.1"});
    std::string build = store.AddBuild(
        {.appId = kApp, .version = "21", .uploadedDate = "2026-02-01T00:00:00Z", .preReleaseVersionId = pre});
    store.AddVersion({.appId = kApp,
                      .versionString = "2.0",
                      .appStoreState = "READY_FOR_SALE",
                      .createdDate = "2026-01-01T00:00:00Z"});
    std::string v = store.AddVersion(
        {.appId = kApp, .versionString = "2.1", .createdDate = "2026-02-02T00:00:00Z", .buildId = build});
    for (const char *loc : {"en-US", "de-DE", "fr-FR"})
      store.AddLocalization({.versionId = v, .locale = loc, .attributes = {{"description", "Bench."}}});
    store.AddReviewDetail({.versionId = v, .contactEmail = "bench@example.com"});
    std::string decl = store.AddAgeRatingDeclaration({.levels = {{"profanityOrCrudeHumor", "NONE"}}});
    std::string info =
        store.AddAppInfo({.appId = kApp, .primaryCategory = "UTILITIES", .ageRatingDeclarationId = decl});
    for (const char *loc : {"en-US", "de-DE", "fr-FR"})
      store.AddAppInfoLocalization({.appInfoId = info, .locale = loc, .attributes = {{"name", "Bench"}}});

    publish::Deps d;
    d.configDir = dir;
    d.endpoints.ascBase = store.AscBase();
    mgr = std::make_unique<publish::Manager>(std::move(d));
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id(kIssuer);
    set.mutable_apple()->set_key_id(key.keyId);
    set.mutable_apple()->set_p8_pem(key.pem);
    if (!mgr->SetCredential(set)) std::abort();
    auto t = publish::ascToken(mgr->state(), *mgr->state().apple());
    if (!t) std::abort();
    token = *t;

    // One untimed load without latency: the reads the anchor repeats.
    store.Server().ClearRequests();
    publish::AsRecord rec(mgr->state());
    rec.token = token;
    rec.appID = kApp;
    v1::PublishAppStoreResult r;
    if (!rec.load(r)) std::abort();
    for (const auto &q : store.Server().Requests())
      if (base::HasPrefix(q.path, "/api/")) targets.push_back(q.target);
    roundTrips = targets.size();
    store.SetAscLatency(kLatency);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup &setup() {
  static Setup s;
  return s;
}

void BM_ListingLoad(benchmark::State &state) {
  Setup &s = setup();
  for (auto _ : state) {
    publish::AsRecord rec(s.mgr->state());
    rec.token = s.token;
    rec.appID = kApp;
    v1::PublishAppStoreResult r;
    auto st = rec.load(r);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["round_trips"] = static_cast<double>(s.roundTrips);
}

void BM_CurlSameReads(benchmark::State &state) {
  Setup &s = setup();
  // One curl run fetches the URLs one after another over one connection (-g:
  // brackets in the queries are no globs).
  std::vector<std::string> argv = {"curl", "-sS", "-g", "-H", "Authorization: Bearer " + s.token};
  for (const auto &t : s.targets) {
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(s.store.URL() + t);
  }
  for (auto _ : state) benchsupport::RunTool(argv);
  state.counters["round_trips"] = static_cast<double>(s.targets.size());
}

BENCHMARK(BM_ListingLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlSameReads)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  setup();  // seeded and the reads recorded before any timing
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings &t) {
    const double ours = t.Seconds("BM_ListingLoad"), curl = t.Seconds("BM_CurlSameReads");
    std::printf(
        "App Store listing load, %zu round trips at %lld ms added "
        "latency each\n",
        setup().roundTrips, static_cast<long long>(kLatency.count()));
    if (ours > 0 && curl > 0)
      std::printf(
          "load %.0f ms vs curl's same reads on one kept-alive "
          "connection %.0f ms: ratio %.2f "
          "(both sequential; no target)\n",
          ours * 1e3, curl * 1e3, curl / ours);
  });
  return rc;
}
