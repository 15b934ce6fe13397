// Merge to base of a chat with 20 commits (squashed onto the base checkout
// and committed) beside `git merge --squash` + `git commit` of the same
// branch run directly, in the same run, with the ratio printed at the end.
// Every git of the run goes through a counting wrapper put first on PATH,
// so the report also gives the git processes each way starts per merge.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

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

constexpr int kChatCommits = 20, kBaseFiles = 400, kLines = 20;

using benchsupport::FileText;
using benchsupport::Git;
using benchsupport::MakeGitBenchDir;
using benchsupport::RootResolver;
using benchsupport::Write;

/// A project with a chat worktree 20 commits ahead, and the counting git.
class Fixture {
 public:
  Fixture() {
    dir_ = MakeGitBenchDir("merge");

    // The wrapper appends one byte per git started, then runs the real one.
    const std::string real = "/usr/bin/git";
    counter_ = dir_ + "/git-count";
    Write(counter_, "");
    Write(dir_ + "/bin/git", "#!/bin/sh\nprintf x >> '" + counter_ + "'\nexec " + real + " \"$@\"\n");
    ::chmod((dir_ + "/bin/git").c_str(), 0755);
    setenv("PATH", (dir_ + "/bin:" + base::Getenv("PATH")).c_str(), 1);

    repo_ = dir_ + "/p";
    fs::create_directories(repo_);
    Git(repo_, {"init", "-q"});
    for (int i = 0; i < kBaseFiles; ++i) Write(base::Format("%s/src/f%d.txt", repo_, i), FileText(i, 0, kLines));
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "base"});
    base0_ = std::string(base::TrimSpace(Git(repo_, {"rev-parse", "HEAD"}).out));
    chat_ = dir_ + "/.quenlor/worktrees/p/chat";
    Git(repo_, {"worktree", "add", "-q", "-b", "chat", chat_});
    for (int c = 0; c < kChatCommits; ++c) {
      for (int k = 0; k < 3; ++k)
        Write(base::Format("%s/src/f%d.txt", chat_, c * 7 + k), FileText(c * 7 + k, c + 1, kLines));
      Write(base::Format("%s/new/n%d.txt", chat_, c), FileText(c, 9, kLines));
      Git(chat_, {"add", "-A"});
      Git(chat_, {"commit", "-q", "-m", base::Format("chat step %d", c)});
    }
    svc_ = std::make_unique<git::Service>(std::make_shared<RootResolver>(dir_), nullptr);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  /// The base back at its first commit, the chat never merged.
  void Reset() {
    Git(repo_, {"reset", "-q", "--hard", base0_});
    Git(repo_, {"update-ref", "-d", "refs/quenlor/last-merged/chat"});
  }
  uint64_t Count() const {
    std::error_code ec;
    return fs::file_size(counter_, ec);
  }
  const std::string& repo() const { return repo_; }
  git::Service& svc() { return *svc_; }

 private:
  std::string dir_, repo_, chat_, base0_, counter_;
  std::unique_ptr<git::Service> svc_;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

/// Runs one timed merge per iteration, with the reset and the counting
/// outside the timing; reports git processes per merge.
template <typename Fn>
void Measure(benchmark::State& state, Fn&& merge) {
  Fixture& f = TheFixture();
  uint64_t procs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    const uint64_t before = f.Count();
    state.ResumeTiming();
    if (!merge(f)) {
      state.SkipWithError("merge failed");
      break;
    }
    state.PauseTiming();
    procs += f.Count() - before;
    state.ResumeTiming();
  }
  state.counters["git_procs"] = benchmark::Counter(static_cast<double>(procs) / static_cast<double>(state.iterations()));
}

double g_procs_service = 0, g_procs_raw = 0;

void BM_MergeToBase(benchmark::State& state) {
  Measure(state, [](Fixture& f) {
    auto r = f.svc().MergeToBaseOpts(".quenlor/worktrees/p/chat", false, true);
    return r && r->status() == "merged" && !r->commit().empty();
  });
  g_procs_service = state.counters["git_procs"];
}
BENCHMARK(BM_MergeToBase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSquashCommit(benchmark::State& state) {
  Measure(state, [](Fixture& f) {
    Git(f.repo(), {"merge", "--squash", "-q", "chat"});
    Git(f.repo(), {"commit", "-q", "-m", "chat step 19"});
    return true;
  });
  g_procs_raw = state.counters["git_procs"];
}
BENCHMARK(BM_RawSquashCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintRatios(const benchsupport::Timings& t) {
  const double svc = t.Seconds("BM_MergeToBase"), raw = t.Seconds("BM_RawSquashCommit");
  if (svc > 0 && raw > 0) {
    std::printf("\nMergeToBaseOpts (commit), chat of 20 commits:      %8.1f ms, %5.1f git processes\n", svc * 1e3,
                g_procs_service);
    std::printf("git merge --squash + git commit of the same branch: %8.1f ms, %5.1f git processes\n", raw * 1e3,
                g_procs_raw);
    std::printf("ratio MergeToBaseOpts / raw git (time):             %8.2f\n", svc / raw);
    if (g_procs_raw > 0) std::printf("ratio MergeToBaseOpts / raw git (processes):        %8.2f\n", g_procs_service / g_procs_raw);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
