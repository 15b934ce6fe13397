// Getting the two voice packs: FetchPack (download, SHA-256 over the whole
// body, bzip2 and tar in one pass, the listed files written) of two
// archives of incompressible-ish data (about 56 MiB together) from the
// loopback pack server, next to the shell doing the same work with the same
// server in the same run: `curl -s URL | tee fifo | tar xj -C dir` with
// `sha256sum < fifo` beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/voice/setup.h"
#include "agent/internal/voice/standins.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
namespace fs = std::filesystem;

// Model weights: mostly noise, with some structure (every fourth byte from a
// small set), so that bzip2 has a little to find, as with real models.
std::string Weights(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t r = rng();
    for (size_t j = 0; j < 8 && i + j < n; j++) s[i + j] = static_cast<char>(r >> (8 * j));
    if (i + 3 < n) s[i + 3] = static_cast<char>(0x3c + (r & 3));
    if (i + 7 < n) s[i + 7] = static_cast<char>(0x3c + ((r >> 2) & 3));
  }
  return s;
}

struct Fixture {
  Fixture() {
    root = benchsupport::MakeTreeDir("voice-packs", "/dev/shm");
    packs = voice::Packs();
    const size_t big[] = {24u << 20, 32u << 20};
    size_t total = 0;
    for (size_t i = 0; i < packs.size(); i++) {
      std::vector<voice::standins::ArchiveEntry> entries;
      for (size_t f = 0; f < packs[i].files.size(); f++) {
        // The first file is the model; the rest are small, as in the real packs.
        size_t n = f == 0 ? big[i] : (64u << 10) * (f + 1);
        entries.push_back({packs[i].prefix + packs[i].files[f], Weights(n, 17 * i + f)});
      }
      std::string archive = voice::standins::MakeArchive(entries);
      total += archive.size();
      auto o = voice::standins::ServePack(server, packs[i].name, std::move(archive));
      packs[i].url = o.url;
      packs[i].sha256 = o.sha256;
      packs[i].size = o.size;
    }
    mib = static_cast<double>(total) / (1 << 20);
    std::fprintf(stderr, "two packs: %.1f MiB of bzip2 tar\n", mib);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Fresh() {
    std::string d = root + "/out-" + std::to_string(++n);
    if (!base::MkdirAll(d, 0755)) std::abort();
    return d;
  }

  std::string root;
  voice::standins::FileServer server;
  std::vector<voice::ModelPack> packs;
  double mib = 0;
  int n = 0;
};

std::unique_ptr<Fixture>& Slot() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& The() {
  if (!Slot()) Slot() = std::make_unique<Fixture>();
  return *Slot();
}

void BM_FetchPacks(benchmark::State& state) {
  Fixture& f = The();
  base::Stop stop;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = f.Fresh();
    state.ResumeTiming();
    for (const voice::ModelPack& p : f.packs) {
      auto ok = voice::FetchPack(p, dir, nullptr, stop);
      if (!ok) {
        state.SkipWithError(ok.error().what());
        return;
      }
    }
    benchsupport::RemoveUntimed(state, dir);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.mib * (1 << 20)));
}
BENCHMARK(BM_FetchPacks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The anchor: curl, tar (running bzip2) and sha256sum over the same bytes.
void BM_CurlTeeTar(benchmark::State& state) {
  Fixture& f = The();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = f.Fresh();
    std::string script = "set -e\n";
    for (const voice::ModelPack& p : f.packs) {
      std::string out = dir + "/" + p.name, fifo = dir + "/" + p.name + ".fifo";
      script += "mkdir " + base::ShellQuote(out) + "\nmkfifo " + base::ShellQuote(fifo) + "\n";
      script += "sha256sum < " + base::ShellQuote(fifo) + " > " + base::ShellQuote(out + ".sum") + " &\n";
      script += "curl -sf " + base::ShellQuote(p.url) + " | tee " + base::ShellQuote(fifo) + " | tar xj -C " +
                base::ShellQuote(out) + "\nwait\n";
    }
    state.ResumeTiming();
    benchsupport::RunTool({"/bin/sh", "-c", script});
    state.PauseTiming();
    for (const voice::ModelPack& p : f.packs) {
      auto sum = base::ReadFile(dir + "/" + p.name + ".sum");
      if (!sum || !base::HasPrefix(*sum, p.sha256) || !fs::exists(dir + "/" + p.name + "/" + p.prefix + p.files[0])) {
        state.SkipWithError("the shell pipeline's result differs");
        return;
      }
    }
    state.ResumeTiming();
    benchsupport::RemoveUntimed(state, dir);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.mib * (1 << 20)));
}
BENCHMARK(BM_CurlTeeTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void PrintRatios(const benchsupport::Timings& t) {
  const double ours = t.Seconds("BM_FetchPacks"), shell = t.Seconds("BM_CurlTeeTar");
  if (ours > 0 && shell > 0) {
    const double mib = Slot() ? Slot()->mib : 0;
    std::printf("\nFetchPack of both packs (%.0f MiB):       %8.1f ms  %6.1f MiB/s\n", mib, ours * 1e3, mib / ours);
    std::printf("curl | tee (sha256sum) | tar xj, same bytes: %8.1f ms  %6.1f MiB/s\n", shell * 1e3, mib / shell);
    std::printf("ratio FetchPack / shell pipeline:          %8.2f (target 1.20 or less)\n", ours / shell);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios);
  Slot().reset();
  return rc;
}
