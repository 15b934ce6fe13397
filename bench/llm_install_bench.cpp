// The model server's download (DownloadOllama: the release archive streamed
// to its staging folder with its SHA-256 computed as it is written, the
// published digest fetched and compared, the archive unpacked) of a 1 GiB
// .tar.zst of incompressible content from a loopback file server, beside
// `curl -o`, `sha256sum` and `tar --zstd -xf` of the same file in the same
// run (target: at most 1.1x the anchor's time), and the growth of this
// process's peak resident memory over the downloads (target: flat, as the
// archive is never held whole). The file server is a separate process
// (python3's http.server) so that its memory is not counted as ours. The
// release is laid out in a folder on disk (QUENLOR_BENCH_DIR, else
// /var/tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "bench/file_server.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "desktop/toolchain/ollama.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/dial.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
using namespace quenlor::desktop;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kTotal = 1024 * kMiB;
constexpr std::string_view kVersion = "0.40.11";

struct Setup {
  std::string dir, root, tmp, url, anchor;
  uint64_t archive_bytes = 0;
  long peakBefore = 0, peakAfter = 0;
  size_t events = 0;
  benchsupport::FileServer files;
  uint16_t port = files.port();

  Setup() {
    dir = benchsupport::MakeTreeDir("llm-install");
    root = dir + "/root";
    tmp = dir + "/tmp";
    anchor = dir + "/anchor";
    base::MkdirAll(tmp);
    base::MkdirAll(anchor);
    // A release as the archive unpacks: one top folder with bin/ollama and
    // libraries of random bytes, 1 GiB in all.
    const std::string tree = dir + "/tree/ollama";
    base::MkdirAll(tree + "/bin");
    base::MkdirAll(tree + "/lib/ollama");
    std::mt19937_64 rng(7);
    auto fill = [&](const std::string& path, uint64_t n) { benchsupport::WriteRandomFile(path, n, rng, 0755); };
    fill(tree + "/bin/ollama", 64 * kMiB);
    for (int i = 0; i < 15; ++i)
      fill(tree + "/lib/ollama/libggml-" + std::to_string(i) + ".so", (kTotal - 64 * kMiB) / 15);

    const std::string rel = "ollama/ollama/releases/download/v" + std::string(kVersion);
    const std::string file =
        toolchain::OllamaDownloadUrl("", kVersion, toolchain::ThisHostOs(), toolchain::ThisHostArm64());
    const std::string name = file.substr(file.rfind('/') + 1);
    base::MkdirAll(root + "/" + rel);
    const std::string archive = root + "/" + rel + "/" + name;
    benchsupport::RunTool({"tar", "-I", "zstd -1 -T0", "-cf", archive, "-C", dir + "/tree", "ollama"});
    std::error_code ec;
    std::filesystem::remove_all(dir + "/tree", ec);
    archive_bytes = std::filesystem::file_size(archive);
    benchsupport::RunTool({"sh", "-c", "cd \"$0\" && sha256sum \"$1\" > sha256sum.txt", root + "/" + rel, name});

    files.Serve(root);
    url = "http://127.0.0.1:" + std::to_string(port) + file;
    setenv("TMPDIR", tmp.c_str(), 1);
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

void BM_DownloadOllama(benchmark::State& state) {
  Setup& s = setup();
  toolchain::InstallDeps d;
  d.hosts.source = "http://127.0.0.1:" + std::to_string(s.port);
  // The page's emitter serialises each event.
  size_t bytes = 0;
  toolchain::EmitProgress emit = [&](const toolchain::LlmProgress& p) {
    bytes += toolchain::ToJSON(p).dump().size();
    ++s.events;
  };
  benchsupport::ResetPeakRss();
  s.peakBefore = benchsupport::SelfStatusKb("VmRSS");
  for (auto _ : state) {
    auto staging = toolchain::DownloadOllama(d, kVersion, emit);
    if (!staging) {
      state.SkipWithError(staging.error().message().c_str());
      return;
    }
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(*staging, ec);
    state.ResumeTiming();
  }
  s.peakAfter = benchsupport::SelfStatusKb("VmHWM");
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive_bytes));
}

void BM_CurlSha256sumTar(benchmark::State& state) {
  Setup& s = setup();
  const std::string a = s.anchor + "/a.tar.zst", x = s.anchor + "/x";
  for (auto _ : state) {
    benchsupport::RunTool({"sh", "-c",
                           "curl -s -f -o \"$1\" \"$0\" && sha256sum \"$1\" >/dev/null && mkdir -p \"$2\" && "
                           "tar --zstd -xf \"$1\" -C \"$2\" && rm -f \"$1\"",
                           s.url, a, x});
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove_all(x, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive_bytes));
}

BENCHMARK(BM_DownloadOllama)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlSha256sumTar)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the release is made before any timing
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_DownloadOllama"), anchor = t.Seconds("BM_CurlSha256sumTar");
    if (ours > 0 && anchor > 0)
      std::printf(
          "download, verify and unpack of a %.0f MiB .tar.zst: %.0f ms vs curl -o + sha256sum + tar --zstd -xf "
          "%.0f ms, time ratio %.2f (target at most 1.10)\n",
          static_cast<double>(setup().archive_bytes) / static_cast<double>(kMiB), ours * 1e3, anchor * 1e3,
          ours / anchor);
    std::printf("peak resident memory growth over the downloads: %.1f MiB (target: flat); %zu progress events\n",
                static_cast<double>(setup().peakAfter - setup().peakBefore) / 1024.0, setup().events);
  });
  return rc;
}
