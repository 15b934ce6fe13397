// What freshening a project's base adds to the start of a chat when no other
// computer of the user is online and the project has no online repository:
// - FreshenBase alone (the computer list from a stand-in of the service on
//   loopback, the stored pull refs, the online fallback finding no remote);
// - the git service's chat worktree add with the freshen hook installed;
// beside the anchor, a plain `git worktree add -b` of the same chat branch
// in the same repository, with the ratios printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/gitsync/service.h"
#include "bench/git_repo.h"
#include "bench/timings.h"
#include "pkg/base/format.h"
#include "testsupport/standin.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using benchsupport::Git;
using benchsupport::Write;

constexpr int kFiles = 500;

class Fixture {
 public:
  Fixture() {
    dir_ = benchsupport::MakeGitBenchDir("freshen");
    root_ = dir_ + "/root";
    app_ = root_ + "/app";
    const std::string config = dir_ + "/config";
    fs::create_directories(app_);
    fs::create_directories(config);
    Git(app_, {"init", "-q"});
    for (int i = 0; i < kFiles; ++i) Write(app_ + base::Format("/src/f%d.txt", i), benchsupport::FileText(i, 0, 20));
    Git(app_, {"add", "-A"});
    Git(app_, {"commit", "-q", "-m", "base"});
    if (!autosync::Set(config, "/app", true)) std::exit(1);

    // The service lists this computer only: nobody else is online.
    server_.Route("GET", "/v1/agent/computers", [](const testsupport::StandIn::Request&) {
      return testsupport::StandIn::Reply::JSON(200, R"({"computers":[{"device_id":"me","name":"Me","online":true}]})");
    });
    auto files = files::Service::New(root_);
    if (!files) std::exit(1);
    files_ = *files;
    git_ = ctl::NewFilesGit(files_, nullptr);
    gitsync::Deps deps;
    deps.Files = files_;
    deps.Git = git_;
    deps.ConfigDir = config;
    deps.APIURL = server_.URL();
    deps.DeviceToken = "token";
    deps.DeviceID = "me";
    // Warnings only: the debug line of every run would swamp the report.
    deps.Log = base::Logger(std::make_shared<base::TextHandler>(2, base::Level::Warn));
    sync_ = gitsync::NewService(deps);
    gitsync::freshenReuseFor = 0ms;  // every call is a whole run
  }
  ~Fixture() {
    sync_->waitSyncIdle(30s);
    sync_->Close();
    files_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& app() const { return app_; }
  const std::string& root() const { return root_; }
  git::Service& git() { return *git_; }
  const std::shared_ptr<gitsync::Service>& sync() { return sync_; }
  /// A fresh chat name and its worktree folder.
  std::pair<std::string, std::string> NextChat() {
    ++n_;
    return {base::Format("chat-%d", n_), root_ + base::Format("/.quenlor/worktrees/app/chat-%d", n_)};
  }
  void Drop(const std::string& branch, const std::string& wt) {
    Git(app_, {"worktree", "remove", "--force", wt});
    Git(app_, {"branch", "-q", "-D", branch});
  }

 private:
  std::string dir_, root_, app_;
  testsupport::StandIn server_;
  std::shared_ptr<files::Service> files_;
  std::shared_ptr<git::Service> git_;
  std::shared_ptr<gitsync::Service> sync_;
  int n_ = 0;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void BM_FreshenBaseNoneOnline(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) f.sync()->FreshenBase(f.app(), 3s);
  auto res = f.sync()->latestFreshen("/app");
  if (!res || res->Outcome != "up-to-date" || !res->Notes.empty()) state.SkipWithError("freshen did not end up-to-date");
}
BENCHMARK(BM_FreshenBaseNoneOnline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts chats from the base, one per iteration; only the start is timed.
void TimeChatStarts(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    auto [branch, wt] = f.NextChat();
    auto made = f.git().WorktreeAdd("/app", wt.substr(f.root().size()), branch, "", true);
    state.PauseTiming();
    if (!made) {
      state.SkipWithError(made.error().message().c_str());
      break;
    }
    f.Drop(branch, wt);
    state.ResumeTiming();
  }
}

void BM_ChatStartWithFreshen(benchmark::State& state) {
  Fixture& f = TheFixture();
  gitsync::InstallSyncHooks(f.git(), f.sync(), 3s);
  TimeChatStarts(state, f);
  f.git().BeforeBranchFromBase = nullptr;
  f.git().OnBaseSaved = nullptr;
}
BENCHMARK(BM_ChatStartWithFreshen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_ChatStartWithoutFreshen(benchmark::State& state) { TimeChatStarts(state, TheFixture()); }
BENCHMARK(BM_ChatStartWithoutFreshen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_GitWorktreeAdd(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    auto [branch, wt] = f.NextChat();
    Git(f.app(), {"worktree", "add", "-q", "-b", branch, wt});
    state.PauseTiming();
    f.Drop(branch, wt);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitWorktreeAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void PrintRatios(const benchsupport::Timings& t) {
  const double fr = t.Seconds("BM_FreshenBaseNoneOnline"), with = t.Seconds("BM_ChatStartWithFreshen"),
               without = t.Seconds("BM_ChatStartWithoutFreshen"), anchor = t.Seconds("BM_GitWorktreeAdd");
  if (anchor <= 0) return;
  std::printf("\nChat start, %d files, no other computer online:\n", kFiles);
  std::printf("git worktree add -b (anchor):                    %8.1f ms\n", anchor * 1e3);
  if (fr > 0) {
    std::printf("FreshenBase alone:                               %8.1f ms\n", fr * 1e3);
    std::printf("ratio FreshenBase / git worktree add:            %8.2f\n", fr / anchor);
  }
  if (with > 0 && without > 0) {
    std::printf("WorktreeAdd with the freshen hook:               %8.1f ms\n", with * 1e3);
    std::printf("WorktreeAdd without it:                          %8.1f ms\n", without * 1e3);
    std::printf("delay added by freshening:                       %8.1f ms (target under 50 ms)\n",
                (with - without) * 1e3);
    std::printf("ratio WorktreeAdd with freshen / git worktree add: %6.2f\n", with / anchor);
  }
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
