// The cloud build's project pack (packProject: git's file list, each file
// judged and written into one streamed tar.gz) of a 1 GiB git repository,
// beside `git ls-files -z | tar --null -T - -czf` of the same files in the
// same run (target: at most 1.1x the anchor's time), and the growth of this
// process's peak resident memory over the packs (target: flat, a few MiB).
// The repository is made once in a folder on disk (QUENLOR_BENCH_DIR, else
// /var/tmp) with mixed files: many small source files, some of hundreds of
// KiB, a few large assets (half of them random bytes), and removed at the
// end; both sides read it from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "agent/internal/publish/ios.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "pkg/base/file.h"

namespace {

using namespace quenlor;

constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr uint64_t kTotal = 1024 * kMiB;

struct Setup {
  std::string dir, repo, out;
  uint64_t bytes = 0;
  size_t files = 0;
  long peakBefore = 0, peakAfter = 0;

  Setup() {
    dir = benchsupport::MakeTreeDir("publish-pack");
    repo = dir + "/repo";
    out = dir + "/anchor.tar.gz";
    std::mt19937_64 rng(11);
    // Source-like text: words from a small vocabulary, so it compresses as code does.
    static const char* const kWords[] = {"const", "return",    "function",   "import", "export", "value", "props",
                                         "=>",    "{",         "}",          "(",      ")",      ";",     "\n",
                                         "state", "useEffect", "navigation", "style",  "View",   "Text",  "await"};
    auto text = [&](uint64_t n) {
      std::string s;
      s.reserve(n + 16);
      while (s.size() < n) {
        s += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        s += ' ';
      }
      s.resize(n);
      return s;
    };
    auto random = [&](uint64_t n) {
      std::string s(n, '\0');
      for (uint64_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
      }
      return s;
    };
    auto write = [&](const std::string& rel, const std::string& content) {
      const std::string path = repo + "/" + rel;
      if (!base::MkdirAll(base::DirName(path))) std::abort();
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || !base::WriteFull(fd, content)) std::abort();
      ::close(fd);
      bytes += content.size();
      ++files;
    };
    // A quarter in small source files (1-16 KiB), a quarter in files of
    // 64 KiB-1 MiB, half in assets of 8-32 MiB (every other one random).
    uint64_t small = 0, medium = 0, large = 0;
    for (int i = 0; small < kTotal / 4; ++i) {
      uint64_t n = kKiB + rng() % (15 * kKiB);
      write("src/m" + std::to_string(i % 64) + "/f" + std::to_string(i) + ".js", text(n));
      small += n;
    }
    for (int i = 0; medium < kTotal / 4; ++i) {
      uint64_t n = 64 * kKiB + rng() % (960 * kKiB);
      write("data/d" + std::to_string(i) + ".json", text(n));
      medium += n;
    }
    for (int i = 0; large < kTotal / 2; ++i) {
      uint64_t n = 8 * kMiB + rng() % (24 * kMiB);
      write("assets/a" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"), i % 2 ? random(n) : text(n));
      large += n;
    }
    benchsupport::RunTool({"git", "init", "-q", repo});
    benchsupport::RunTool({"git", "-C", repo, "add", "-A"});
    benchsupport::RunTool(
        {"git", "-C", repo, "-c", "user.email=b@example.com", "-c", "user.name=B", "commit", "-q", "-m", "bench"});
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

void BM_PackProject(benchmark::State& state) {
  Setup& s = setup();
  // The peak starts again from what is resident now, so the making of the
  // repository does not hide the packs' own use.
  benchsupport::ResetPeakRss();
  s.peakBefore = benchsupport::SelfStatusKb("VmRSS");
  for (auto _ : state) {
    auto pack = publish::packProject(s.repo);
    if (!pack) {
      state.SkipWithError(pack.error().message().c_str());
      return;
    }
    ::unlink(pack->archive.c_str());
  }
  s.peakAfter = benchsupport::SelfStatusKb("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void BM_GitTar(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    benchsupport::RunTool({"sh", "-c", "git ls-files -z | tar --null -T - -czf \"$0\"", s.out}, s.repo);
  }
  ::unlink(s.out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(BM_PackProject)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GitTar)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  setup();  // the repository is made before any timing
  int rc = quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_PackProject"), anchor = t.Seconds("BM_GitTar");
    if (ours > 0 && anchor > 0)
      std::printf(
          "pack of a %.0f MiB repository (%zu files): %.0f ms vs git ls-files | tar -cz %.0f ms, time ratio "
          "%.2f (target at most 1.10)\n",
          static_cast<double>(setup().bytes) / static_cast<double>(kMiB), setup().files, ours * 1e3, anchor * 1e3,
          ours / anchor);
    std::printf("peak resident memory growth over the packs: %.1f MiB (target: flat)\n",
                static_cast<double>(setup().peakAfter - setup().peakBefore) / 1024.0);
  });
  return rc;
}
