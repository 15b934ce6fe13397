// Packaging a website's build output, beside an anchor in the same run:
// - 100 MB of build output (pages and scripts that compress well, pictures
//   and videos that don't) packaged as a static site (the folder read, the
//   publish filter, the exposed-secret scan) and packed into a gzip tar
//   file, beside
//   `tar -czf` of the same folder (target: at most 1.2x its time); beside
//   `tar -cf - | pigz` as well where pigz is installed (reported only);
// - the peak resident memory of a fresh process that reads and packs the
//   same folder (target: under 64 MiB), beside one that only starts.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "agent/internal/hosting/deploypack.h"
#include "agent/internal/hosting/package.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;

constexpr const char* kChildFlag = "--package-child";

/// Text that compresses about as well as minified scripts and markup.
std::string TextLike(std::mt19937_64& rng, size_t size) {
  static const char* words[] = {"function", "return", "const", "let", "=>", "{", "}", "(", ")", ";", "div",
                                "class=\"", "props", "export", "default", "import", "from", "useState", "0x1f",
                                "</span>", "<a href=\"/", "window", "document", "null", "true", "this."};
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    out += words[rng() % (sizeof words / sizeof *words)];
    if (rng() % 5 == 0) out += std::to_string(rng() % 100000);
    out += (rng() % 9 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

std::string Random(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

/// 100 MB: 60 MB of text in 1,200 files, 40 MB of media in 40 files.
struct Output {
  std::string dir;
  uint64_t bytes = 0;
  Output() {
    dir = benchsupport::MakeTreeDir("hosting-package", "/dev/shm");
    std::mt19937_64 rng(42);
    auto write = [&](const std::string& rel, const std::string& data) {
      std::string path = dir + "/dist/" + rel;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      if (!base::WriteFileAtomic(path, data, 0644)) std::abort();
      bytes += data.size();
    };
    for (int i = 0; i < 1200; ++i)
      write("assets/chunk-" + std::to_string(i / 100) + "/part" + std::to_string(i) + (i % 3 ? ".js" : ".html"),
            TextLike(rng, 50000));
    for (int i = 0; i < 40; ++i) write("media/clip" + std::to_string(i) + (i % 2 ? ".mp4" : ".webp"), Random(rng, 1000000));
  }
  ~Output() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Output& output() {
  static Output o;
  return o;
}

std::string OutFile(const char* name) { return base::JoinPath(base::TempDir(), name); }

void BM_PackageOutput(benchmark::State& state) {
  for (auto _ : state) {
    auto pkg = hosting::PackageStatic(output().dir, "dist", "");
    if (!pkg) {
      state.SkipWithError(pkg.error().message().c_str());
      return;
    }
    auto gz = hosting::MakeTarGz(pkg->files, hosting::WriteTarGz);
    if (!gz) {
      state.SkipWithError(gz.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(gz->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output().bytes));
}

void BM_TarCzf(benchmark::State& state) {
  std::string out = OutFile("quenlor-bench-anchor.tar.gz");
  for (auto _ : state) benchsupport::RunTool({"tar", "-czf", out, "-C", output().dir + "/dist", "."});
  ::unlink(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output().bytes));
}

bool HavePigz() {
  auto r = base::RunCapture([] {
    base::Command c;
    c.program = "pigz";
    c.args = {"--version"};
    return c;
  }(), std::chrono::seconds(10));
  return r && r->status.ok();
}

void BM_TarPigz(benchmark::State& state) {
  if (!HavePigz()) {
    state.SkipWithError("pigz is not installed");
    return;
  }
  std::string out = OutFile("quenlor-bench-pigz.tar.gz");
  for (auto _ : state)
    benchsupport::RunTool({"sh", "-c", "tar -cf - -C \"$1\" . | pigz > \"$2\"", "sh", output().dir + "/dist", out});
  ::unlink(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output().bytes));
}

BENCHMARK(BM_PackageOutput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TarCzf)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TarPigz)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

/// The peak resident memory (KiB) of a fresh run of this program that
/// packages and packs the project dir (or, with an empty dir, only starts); -1 when it failed.
long ChildPeakKiB(const std::string& dir) {
  auto self = base::ExecutablePath();
  if (!self) return -1;
  base::Command c;
  c.program = *self;
  c.args = {kChildFlag, dir};
  auto r = base::RunCapture(c, std::chrono::seconds(300));
  if (!r || !r->status.ok()) return -1;
  return base::ParseInt(base::TrimSpace(r->out)).value_or(-1);
}

int Child(const std::string& dir) {
  if (!dir.empty()) {
    auto pkg = hosting::PackageStatic(dir, "dist", "");
    if (!pkg) return 1;
    auto gz = hosting::MakeTarGz(pkg->files, hosting::WriteTarGz);
    if (!gz) return 1;
  }
  struct rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) return Child(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], kChildFlag) == 0) return Child("");
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double mb = static_cast<double>(output().bytes) / 1e6;
    const double ours = t.Seconds("BM_PackageOutput"), tar = t.Seconds("BM_TarCzf");
    if (ours > 0 && tar > 0)
      std::printf("packaging %.0f MB of build output: %.0f ms vs tar -czf %.0f ms, ratio %.2f (target at most 1.20)\n",
                  mb, ours * 1e3, tar * 1e3, ours / tar);
    if (const double pigz = t.Seconds("BM_TarPigz"); pigz > 0 && ours > 0)
      std::printf("tar | pigz: %.0f ms, ratio %.2f (reported only)\n", pigz * 1e3, ours / pigz);
    else
      std::printf("tar | pigz: not measured (pigz is not installed)\n");
    const long packed = ChildPeakKiB(output().dir), idle = ChildPeakKiB("");
    if (packed > 0)
      std::printf("peak resident memory of a fresh process packing it: %.1f MiB (one that only starts: %.1f MiB; "
                  "target under 64 MiB)\n",
                  packed / 1024.0, idle / 1024.0);
    else
      std::printf("peak resident memory: the packing child failed\n");
  });
}
