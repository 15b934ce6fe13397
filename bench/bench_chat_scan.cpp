// Scan of 50 chat workspaces: one repository with 50 chat worktrees made by
// the git service, scanned with measuring by the workspaces service as the
// daemon makes it (its worktree listing asks git for each folder's common
// folder; the in-use test reads the process table). The cold pass
// starts from an empty state, so every workspace is measured; the warm pass
// finds every change signature unchanged. Anchors in the same run:
// `git -C <worktree> status --porcelain` of each worktree one after another,
// and `du -sb` of the same folders. The git processes of each pass are
// counted in one more pass with a counting git first on PATH (a script that
// appends a line to a file and execs the real git), kept apart from the
// timed passes so that its shell start does not weigh on their times.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/wsservice.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/workspaces/workspaces.h"
#include "bench/git_repo.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"

namespace {

using namespace quenlor;
namespace fs = std::filesystem;

constexpr int kChats = 50;
constexpr int kSourceFiles = 600;  // tracked files of the project, in every worktree
constexpr int kBuildFiles = 40;    // ignored build output of each worktree

struct Store {
  Store() {
    base = benchsupport::MakeGitBenchDir("chat-scan");
    root = base + "/files";
    const std::string project = root + "/app";
    for (int i = 0; i < kSourceFiles; ++i)
      benchsupport::Write(project + "/src/m" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".ts",
                          benchsupport::FileText(i, 0, 20));
    benchsupport::Write(project + "/.gitignore", "dist/\nnode_modules/\n.env\n");
    benchsupport::Git(project, {"init", "-q"});
    benchsupport::Git(project, {"add", "-A"});
    benchsupport::Git(project, {"commit", "-q", "-m", "project"});

    auto made = files::Service::New(root);
    if (!made) std::exit(1);
    files = *made;
    git = std::make_shared<git::Service>(std::make_shared<benchsupport::RootResolver>(root), nullptr);
    for (int c = 0; c < kChats; ++c) {
      const std::string chat = "chat-" + std::to_string(c);
      auto added = git->WorktreeAdd("app", ".quenlor/worktrees/app/" + chat, chat, "", true);
      if (!added) {
        std::fprintf(stderr, "worktree add: %s\n", added.error().message().c_str());
        std::exit(1);
      }
      const std::string wt = root + "/.quenlor/worktrees/app/" + chat;
      worktrees.push_back(wt);
      // What a chat leaves behind: an edit, a new file, build output and
      // an ignored file of the user's.
      benchsupport::Write(wt + "/src/m0/f0.ts", benchsupport::FileText(0, c + 1, 20));
      benchsupport::Write(wt + "/notes-" + chat + ".md", "notes\n");
      for (int b = 0; b < kBuildFiles; ++b)
        benchsupport::Write(wt + "/dist/chunk-" + std::to_string(b) + ".js", std::string(2000 + b, 'j'));
      benchsupport::Write(wt + "/.env", "KEY=value\n");
    }
    // Files written in the same second as their index are "racily clean":
    // every status would read them again. Older files are what a user has,
    // so let a second pass and have git refresh each index once.
    ::sleep(2);
    for (const auto& wt : worktrees) benchsupport::Git(wt, {"update-index", "-q", "--refresh"});

    for (const auto& dir : base::Split(base::Getenv("PATH"), ':'))
      if (realGit.empty() && !dir.empty() && ::access((dir + "/git").c_str(), X_OK) == 0)
        realGit = dir + "/git";
    if (realGit.empty()) std::exit(1);
    shimDir = base + "/shim";
    countFile = base + "/git-runs";
    fs::create_directories(shimDir);
    benchsupport::Write(shimDir + "/git", "#!/bin/sh\necho run >> " + base::ShellQuote(countFile) + "\nexec " +
                                              base::ShellQuote(realGit) + " \"$@\"\n");
    ::chmod((shimDir + "/git").c_str(), 0755);
  }
  ~Store() {
    base::Command rm;
    rm.program = "rm";
    rm.args = {"-rf", base};
    if (auto p = base::Process::Start(rm)) (void)p->Wait();
  }

  std::string base, root, realGit, shimDir, countFile;
  std::shared_ptr<files::Service> files;
  std::shared_ptr<git::Service> git;
  std::vector<std::string> worktrees;
};

// Made on first use and removed when the program ends.
Store& TheStore() {
  static Store s;
  return s;
}

/// The daemon's workspaces service over the files root, with a
/// configuration folder of its own that holds no state yet.
std::shared_ptr<workspaces::Service> NewService() {
  static int n = 0;
  Store& st = TheStore();
  const std::string config = st.base + "/config-" + std::to_string(n++);
  fs::create_directories(config);
  auto s = cmd::openWorkspaces(st.files, st.git, config, false, {}, base::Logger());
  if (!s) std::exit(1);
  return s;
}

bool AllMeasured(const std::vector<workspaces::Workspace>& items) {
  if (items.size() != kChats) return false;
  for (const auto& w : items)
    if (!w.Measured || w.OwnBytes == 0 || w.BuildBytes == 0 || w.Uncommitted != 2) return false;
  return true;
}

void BM_ScanCold(benchmark::State& state) {
  base::Stop stop;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = NewService();
    state.ResumeTiming();
    auto items = s->Scan(stop, true);
    if (!AllMeasured(items)) state.SkipWithError("not every workspace measured");
    benchmark::DoNotOptimize(items);
  }
}
// A few passes each: one alone says little on a busy machine.
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ScanWarm(benchmark::State& state) {
  base::Stop stop;
  auto s = NewService();
  (void)s->Scan(stop, true);
  for (auto _ : state) {
    auto items = s->Scan(stop, true);
    if (!AllMeasured(items)) state.SkipWithError("not every workspace measured");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void RunOrFail(benchmark::State& state, base::Command cmd) {
  auto out = base::RunCapture(std::move(cmd), std::chrono::minutes(5));
  if (!out || !out->status.ok()) state.SkipWithError("anchor failed");
}

void BM_GitStatusEach(benchmark::State& state) {
  Store& st = TheStore();
  for (auto _ : state) {
    for (const auto& wt : st.worktrees) {
      base::Command c;
      c.program = st.realGit;
      c.args = {"-C", wt, "status", "--porcelain"};
      RunOrFail(state, std::move(c));
    }
  }
}
BENCHMARK(BM_GitStatusEach)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuSb(benchmark::State& state) {
  Store& st = TheStore();
  for (auto _ : state) {
    base::Command c;
    c.program = "du";
    c.args = {"-sb"};
    c.args.insert(c.args.end(), st.worktrees.begin(), st.worktrees.end());
    RunOrFail(state, std::move(c));
  }
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Git processes started by fn, with the counting git first on PATH.
long CountGit(const std::function<void()>& fn) {
  Store& st = TheStore();
  const std::string path = base::Getenv("PATH");
  (void)::unlink(st.countFile.c_str());
  ::setenv("PATH", (st.shimDir + ":" + path).c_str(), 1);
  fn();
  ::setenv("PATH", path.c_str(), 1);
  auto text = base::ReadFile(st.countFile);
  if (!text) return 0;
  long n = 0;
  for (char ch : *text) n += ch == '\n';
  return n;
}

void PrintRatios(const benchsupport::Timings& t) {
  base::Stop stop;
  auto s = NewService();
  bool ok = true;
  const long coldGit = CountGit([&] { ok = AllMeasured(s->Scan(stop, true)) && ok; });
  const long warmGit = CountGit([&] { ok = AllMeasured(s->Scan(stop, true)) && ok; });
  const long statusGit = CountGit([&] {
    for (const auto& wt : TheStore().worktrees) {
      base::Command c;
      c.program = "git";
      c.args = {"-C", wt, "status", "--porcelain"};
      (void)base::RunCapture(std::move(c), std::chrono::minutes(5));
    }
  });

  const double cold = t.Seconds("BM_ScanCold"), warm = t.Seconds("BM_ScanWarm"),
               status = t.Seconds("BM_GitStatusEach"), du = t.Seconds("BM_DuSb");
  std::printf("\nScan of 50 chat workspaces (%d tracked files and %d build files each)\n", kSourceFiles,
              kBuildFiles);
  if (cold > 0) std::printf("cold scan, measuring:              %8.1f ms  %4ld git processes\n", cold * 1e3, coldGit);
  if (warm > 0) std::printf("warm scan (signatures hit):        %8.1f ms  %4ld git processes\n", warm * 1e3, warmGit);
  if (status > 0)
    std::printf("git status --porcelain, 50 in turn: %8.1f ms  %4ld git processes\n", status * 1e3, statusGit);
  if (du > 0) std::printf("du -sb of the 50 folders:           %8.1f ms\n", du * 1e3);
  if (cold > 0 && status > 0) std::printf("ratio cold / git status:            %8.2f\n", cold / status);
  if (warm > 0 && status > 0) std::printf("ratio warm / git status:            %8.2f\n", warm / status);
  if (cold > 0 && du > 0) std::printf("ratio cold / du -sb:                %8.2f\n", cold / du);
  if (warm > 0 && cold > 0) std::printf("ratio warm / cold:                  %8.3f\n", warm / cold);
  if (!ok) std::printf("the counted passes did not measure every workspace\n");
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
