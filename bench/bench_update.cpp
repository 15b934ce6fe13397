// The headless updater's download, digest check and unpack of one package
// from a loopback TLS server, beside `curl -s URL | sha256sum` and
// `tar xzf` of the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "agent/internal/headless/update.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"

namespace quenlor {
namespace {

/// A package of 200 files (40 MB, half of them incompressible) on a
/// loopback HTTPS server.
struct Fixture {
  std::string dir = benchsupport::MakeTreeDir("update", "/dev/shm");
  testsupport::StandIn server{testsupport::StandIn::Options{.tls = true}};
  std::shared_ptr<httpc::Client> client;
  std::string archive, body, url;
  headless::Manifest manifest;

  Fixture() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; ++i) {
      std::string data(200 * 1024, '\0');
      if (i % 2 == 0) {
        for (char& c : data) c = static_cast<char>(rng());
      } else {
        for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<char>('a' + (j * 7 + i) % 26);
      }
      (void)base::WriteFileAtomic(dir + "/src/quenlor-9/lib/f" + std::to_string(i), data, 0644);
    }
    (void)base::WriteFileAtomic(dir + "/src/quenlor-9/install.sh", "#!/bin/sh\n", 0755);
    archive = dir + "/package.tar.gz";
    benchsupport::RunTool({"tar", "czf", archive, "-C", dir + "/src", "quenlor-9"});
    body = *base::ReadFile(archive, 1u << 30);
    server.Route("GET", "/pkg.tar.gz", [this](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply(200, body);
    });
    url = server.URL() + "/pkg.tar.gz";
    client = std::make_shared<httpc::Client>(httpc::Client::Options{.caFile = server.CAFile()});
    manifest.version = "9.0.0";
    manifest.packages[headless::Label()] = headless::Package{url, base::HexEncode(base::Sha256(body))};
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FetchPackage(benchmark::State& state) {
  auto& f = F();
  const std::string out = f.dir + "/ours";
  for (auto _ : state) {
    benchsupport::RemoveUntimed(state, out);
    state.PauseTiming();
    (void)base::MkdirAll(out);
    state.ResumeTiming();
    auto top = headless::FetchPackage(base::Stop(), f.client, f.manifest, out);
    if (!top) state.SkipWithError(top.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_FetchPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlSha256sumTar(benchmark::State& state) {
  auto& f = F();
  const std::string out = f.dir + "/anchor";
  for (auto _ : state) {
    benchsupport::RemoveUntimed(state, out);
    state.PauseTiming();
    (void)base::MkdirAll(out);
    state.ResumeTiming();
    benchsupport::RunTool({"sh", "-c",
                           "curl -s --cacert " + base::ShellQuote(f.server.CAFile()) + " " + base::ShellQuote(f.url) +
                               " | sha256sum >/dev/null"});
    benchsupport::RunTool({"tar", "xzf", f.archive, "-C", out});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}
BENCHMARK(BM_CurlSha256sumTar)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_FetchPackage"), anchor = t.Seconds("BM_CurlSha256sumTar");
  std::printf("\nUpdate package (%.1f MB compressed, 200 files, 40 MB unpacked)\n", F().body.size() / 1e6);
  if (ours > 0 && anchor > 0)
    std::printf("FetchPackage %7.1f ms   curl | sha256sum + tar xzf %7.1f ms   ratio %5.2f (target <= 1.2)\n",
                ours * 1e3, anchor * 1e3, ours / anchor);
}

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, quenlor::PrintRatios); }
