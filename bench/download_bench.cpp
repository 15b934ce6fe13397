// A tool's download (DownloadAndExtract: the archive streamed to a private
// temporary folder with its SHA-256 computed as it is written, the digest
// list beside it fetched and compared, the archive unpacked and the folder
// put in its place) of a 300 MB .tar.gz of incompressible content from a
// loopback file server, beside `curl -o` and `bsdtar -xf` of the same
// archive from the same server in the same run (target: at most 1.1x), and
// with `sha256sum` added to the anchor for the same work as ours. Also the
// growth of this process's peak resident memory over the downloads (target:
// flat: the archive is never held whole). The file server is a separate
// process (python3's http.server) so that its memory is not counted as ours.
// The files are made in QUENLOR_BENCH_DIR, else /var/tmp, and removed at
// the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "desktop/toolchain/download.h"
#include "desktop/toolchain/releases.h"
#include "pkg/base/dial.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
using namespace quenlor::desktop;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kTotal = 300 * 1000 * 1000;
constexpr std::string_view kVersion = "22.21.1";

struct Setup {
  std::string dir, root, tmp, dest, anchor, url, host;
  uint64_t archive_bytes = 0;
  long rssBefore = 0, peakAfter = 0;
  size_t events = 0;
  benchsupport::FileServer files;
  uint16_t port = files.port();

  Setup() {
    dir = benchsupport::MakeTreeDir("download");
    root = dir + "/root";
    tmp = dir + "/tmp";
    dest = dir + "/toolchain/node";
    anchor = dir + "/anchor";
    base::MkdirAll(tmp);
    base::MkdirAll(anchor);
    // A release as Node's unpacks: one top folder, a program and libraries
    // of random bytes, 300 MB in all.
    const std::string top = "node-v" + std::string(kVersion) + "-linux-x64";
    const std::string tree = dir + "/tree/" + top;
    base::MkdirAll(tree + "/bin");
    base::MkdirAll(tree + "/lib/node_modules/npm/bin");
    std::mt19937_64 rng(7);
    auto fill = [&](const std::string& path, uint64_t n) { benchsupport::WriteRandomFile(path, n, rng, 0755); };
    fill(tree + "/bin/node", 100 * 1000 * 1000);
    for (int i = 0; i < 10; ++i) fill(tree + "/lib/node_modules/npm/bin/part-" + std::to_string(i), (kTotal / 3) / 5);
    if (::symlink("../lib/node_modules/npm/bin/part-0", (tree + "/bin/npm").c_str()) != 0) std::abort();

    host = "http://127.0.0.1:" + std::to_string(port);
    const std::string path = toolchain::NodeDownloadUrl("", kVersion, store::HostOs::kLinux, false);
    const std::string rel = path.substr(1, path.rfind('/') - 1);
    const std::string name = path.substr(path.rfind('/') + 1);
    base::MkdirAll(root + "/" + rel);
    const std::string archive = root + "/" + rel + "/" + name;
    benchsupport::RunTool({"tar", "-I", "gzip -1", "-cf", archive, "-C", dir + "/tree", top});
    std::error_code ec;
    std::filesystem::remove_all(dir + "/tree", ec);
    archive_bytes = std::filesystem::file_size(archive);
    benchsupport::RunTool({"sh", "-c", "cd \"$0\" && sha256sum \"$1\" > SHASUMS256.txt", root + "/" + rel, name});

    files.Serve(root);
    url = host + path;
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

void BM_DownloadAndExtract(benchmark::State& state) {
  Setup& s = setup();
  toolchain::DownloadDeps d;
  // The page's emitter serialises each event.
  size_t bytes = 0;
  d.emit = [&](const std::string& event, const nlohmann::ordered_json& payload) {
    bytes += event.size() + payload.dump().size();
    ++s.events;
  };
  const auto check = toolchain::NodeArchiveCheck(s.host, kVersion, store::HostOs::kLinux, false);
  benchsupport::ResetPeakRss();
  s.rssBefore = benchsupport::SelfStatusKb("VmRSS");
  for (auto _ : state) {
    auto st = toolchain::DownloadAndExtract(d, toolchain::ToolId::kNode, s.url, s.dest, toolchain::ArchiveKind::kTarGz,
                                            check);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // As the anchor's, the next unpacking starts with no folder in its place.
    benchsupport::RemoveUntimed(state, s.dest);
  }
  s.peakAfter = benchsupport::SelfStatusKb("VmHWM");
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive_bytes));
}

void Anchor(benchmark::State& state, bool digest) {
  Setup& s = setup();
  const std::string a = s.anchor + "/a.tgz", x = s.anchor + "/x";
  const std::string sum = digest ? " && sha256sum \"$1\" >/dev/null" : "";
  for (auto _ : state) {
    benchsupport::RunTool(
        {"sh", "-c",
         "curl -s -f -o \"$1\" \"$0\"" + sum + " && mkdir -p \"$2\" && bsdtar -xf \"$1\" -C \"$2\" && rm -f \"$1\"",
         s.url, a, x});
    benchsupport::RemoveUntimed(state, x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.archive_bytes));
}
void BM_CurlBsdtar(benchmark::State& state) { Anchor(state, false); }
void BM_CurlSha256sumBsdtar(benchmark::State& state) { Anchor(state, true); }

BENCHMARK(BM_DownloadAndExtract)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlBsdtar)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlSha256sumBsdtar)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the release is made before any timing
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_DownloadAndExtract"), anchor = t.Seconds("BM_CurlBsdtar"),
                 anchor_sum = t.Seconds("BM_CurlSha256sumBsdtar");
    if (ours > 0 && anchor > 0)
      std::printf(
          "download, check and unpack of a %.0f MB .tar.gz: %.0f ms vs curl -o + bsdtar -xf %.0f ms, time ratio %.2f "
          "(target at most 1.10); vs curl -o + sha256sum + bsdtar -xf %.0f ms, ratio %.2f\n",
          static_cast<double>(setup().archive_bytes) / 1e6, ours * 1e3, anchor * 1e3, ours / anchor, anchor_sum * 1e3,
          anchor_sum > 0 ? ours / anchor_sum : 0.0);
    std::printf("peak resident memory growth over the downloads: %.1f MiB (target: flat); %zu progress events\n",
                static_cast<double>(setup().peakAfter - setup().rssBefore) / 1024.0, setup().events);
  });
  return rc;
}
