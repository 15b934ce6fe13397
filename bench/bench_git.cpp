// The git service's read views, each beside the raw git commands that do
// the same work, in the same run, with the ratio printed at the end:
// - Status of a medium repository (20,000 files, 300 of them changed, 50
//   untracked) beside `git status --porcelain=v2 -uall` followed by
//   `git diff --numstat` on the same tree;
// - Log of 10,000 commits with numstat beside `git log --numstat` of the
//   same commits into a pipe.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/internal/git/git.h"
#include "bench/git_repo.h"
#include "bench/timings.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
namespace fs = std::filesystem;

constexpr int kFiles = 20000, kChanged = 300, kUntracked = 50, kCommits = 10000, kLines = 12;

using benchsupport::FileText;
using benchsupport::Git;
using benchsupport::MakeGitBenchDir;
using benchsupport::RootResolver;
using benchsupport::Write;

/// Two repositories in a temporary folder, made once for the whole run.
class Fixture {
 public:
  Fixture() {
    dir_ = MakeGitBenchDir("git");
    MakeMedium();
    MakeHistory();
    svc_ = std::make_unique<git::Service>(std::make_shared<RootResolver>(dir_), nullptr);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  git::Service& svc() { return *svc_; }

 private:
  void MakeMedium() {
    const std::string repo = dir_ + "/medium";
    fs::create_directories(repo);
    Git(repo, {"init", "-q"});
    // One commit of every file through fast-import, then a checkout.
    std::string stream = "commit refs/heads/main\ncommitter B <b@example.com> 1700000000 +0000\ndata 4\nbase\n";
    for (int i = 0; i < kFiles; ++i) {
      const std::string text = FileText(i, 0, kLines);
      stream += base::Format("M 100644 inline src/d%d/e%d/f%d.txt\ndata %d\n%s\n", i % 50, (i / 50) % 20, i,
                             text.size(), text);
    }
    Write(dir_ + "/medium.fi", stream);
    Git(repo, {"fast-import", "--quiet"}, dir_ + "/medium.fi");
    Git(repo, {"reset", "-q", "--hard"});
    for (int i = 0; i < kChanged; ++i) {
      const int f = i * (kFiles / kChanged);
      Write(base::Format("%s/src/d%d/e%d/f%d.txt", repo, f % 50, (f / 50) % 20, f), FileText(f, 1, kLines));
    }
    for (int i = 0; i < kUntracked; ++i) Write(base::Format("%s/new/n%d.txt", repo, i), FileText(i, 2, kLines));
    // Settle the index's stat data once, as any earlier status would have.
    Git(repo, {"update-index", "-q", "--refresh"});
  }

  void MakeHistory() {
    const std::string repo = dir_ + "/history";
    fs::create_directories(repo);
    Git(repo, {"init", "-q"});
    std::string stream;
    for (int c = 1; c <= kCommits; ++c) {
      const std::string msg = base::Format("change %d", c);
      stream += base::Format("commit refs/heads/main\ncommitter B <b@example.com> %d +0000\ndata %d\n%s\n",
                             1700000000 + c, msg.size(), msg);
      for (int k = 0; k < 3; ++k) {
        const int f = (c * 7 + k * 13) % 400;
        const std::string text = FileText(f, c, kLines);
        stream += base::Format("M 100644 inline lib/m%d/file%d.txt\ndata %d\n%s\n", f % 20, f, text.size(), text);
      }
    }
    Write(dir_ + "/history.fi", stream);
    Git(repo, {"fast-import", "--quiet"}, dir_ + "/history.fi");
    Git(repo, {"reset", "-q", "--hard"});
  }

  std::string dir_;
  std::unique_ptr<git::Service> svc_;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_Status(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto st = f.svc().Status("medium");
    if (!st || st->files_size() != kChanged + kUntracked) {
      state.SkipWithError(st ? "wrong file count" : st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(st->files_size());
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawStatusAndNumstat(benchmark::State& state) {
  Fixture& f = TheFixture();
  setenv("GIT_OPTIONAL_LOCKS", "0", 1);
  for (auto _ : state) {
    auto st = Git(f.dir() + "/medium", {"status", "--porcelain=v2", "-uall"});
    auto ns = Git(f.dir() + "/medium", {"diff", "--numstat"});
    benchmark::DoNotOptimize(st.out.size() + ns.out.size());
  }
  unsetenv("GIT_OPTIONAL_LOCKS");
}
BENCHMARK(BM_RawStatusAndNumstat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Log(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto log = f.svc().Log("history", kCommits);
    if (!log || log->commits_size() != kCommits) {
      state.SkipWithError(log ? "wrong commit count" : log.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(log->commits_size());
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
}
BENCHMARK(BM_Log)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawLogNumstat(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto out = Git(f.dir() + "/history", {"log", "--numstat", base::Format("--max-count=%d", kCommits)});
    benchmark::DoNotOptimize(out.out.size());
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
}
BENCHMARK(BM_RawLogNumstat)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double st = t.Seconds("BM_Status"), raw = t.Seconds("BM_RawStatusAndNumstat");
  if (st > 0 && raw > 0) {
    std::printf("\nStatus, 20,000 files (300 changed, 50 untracked): %8.1f ms\n", st * 1e3);
    std::printf("git status --porcelain=v2 -uall + git diff --numstat: %8.1f ms\n", raw * 1e3);
    std::printf("ratio Status / raw git:                            %8.2f\n", st / raw);
  }
  const double log = t.Seconds("BM_Log"), rawlog = t.Seconds("BM_RawLogNumstat");
  if (log > 0 && rawlog > 0) {
    std::printf("\nLog of 10,000 commits with numstat:                %8.1f ms\n", log * 1e3);
    std::printf("git log --numstat into a pipe:                     %8.1f ms\n", rawlog * 1e3);
    std::printf("ratio Log / raw git:                               %8.2f\n", log / rawlog);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
