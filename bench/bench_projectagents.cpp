// The coding assistants' project set-up at a chat start when nothing
// changed since the last one (every file already up to date), beside one
// `git status --porcelain` in the same project. After the run: the files it
// wrote (none expected) and how many git processes one such set-up starts,
// counted through a git wrapper first on PATH.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "agent/internal/framework/framework.h"
#include "agent/internal/chats/projectagents.h"
#include "bench/git_repo.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace quenlor {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string dir, project, socket, wrapper_bin, count_file;
  std::unique_ptr<framework::Guides> guides;

  Fixture() {
    dir = benchsupport::MakeGitBenchDir("projectagents");
    const std::string bridge = dir + "/bridge";
    benchsupport::Write(bridge + "/bridge.mjs", "");
    benchsupport::Write(bridge + "/project-hook.mjs", "");
    benchsupport::Write(bridge + "/desk-mcp.mjs", "");
    setenv("QUENLOR_CLAUDE_BRIDGE", (bridge + "/bridge.mjs").c_str(), 1);
    guides = std::make_unique<framework::Guides>(framework::Guides::Options{.Dir = dir + "/guides"});
    socket = dir + "/cfg/agent.sock";

    // A project of a few hundred files, committed.
    project = dir + "/app";
    fs::create_directories(project);
    benchsupport::Git(project, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 300; ++i)
      benchsupport::Write(project + "/src/f" + std::to_string(i) + ".txt", benchsupport::FileText(i, 0, 40));
    benchsupport::Git(project, {"add", "-A"});
    benchsupport::Git(project, {"-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "-m", "first"});

    // Counts every git it starts, then runs the real one.
    base::Command which;
    which.program = "/bin/sh";
    which.args = {"-c", "command -v git"};
    auto found = base::RunCapture(which, std::chrono::seconds(10));
    const std::string real_git = found ? std::string(base::TrimSpace(found->out)) : "/usr/bin/git";
    wrapper_bin = dir + "/wrap";
    count_file = dir + "/git-count";
    benchsupport::Write(wrapper_bin + "/git", "#!/bin/sh\necho x >> '" + count_file + "'\nexec '" +
                                                  real_git + "' \"$@\"\n");
    ::chmod((wrapper_bin + "/git").c_str(), 0755);

    // The first set-up writes everything; the timed ones find it in place.
    if (auto st = chats::projectagents::Setup(project, socket, guides.get(), base::Logger()); !st) {
      std::fprintf(stderr, "first set-up failed: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::map<std::string, std::pair<ino_t, long long>> Stamps(const std::string& root) {
  std::map<std::string, std::pair<ino_t, long long>> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

void BM_SetupUnchanged(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto st = chats::projectagents::Setup(f.project, f.socket, f.guides.get(), base::Logger());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_SetupUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_GitStatusPorcelain(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(benchsupport::Git(f.project, {"status", "--porcelain"}));
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void Print(const benchsupport::Timings& t) {
  Fixture& f = F();
  const auto before = Stamps(f.project);
  // One more set-up with git counted, and the files compared before and after.
  const std::string path = base::Getenv("PATH");
  setenv("PATH", (f.wrapper_bin + ":" + path).c_str(), 1);
  fs::remove(f.count_file);
  (void)chats::projectagents::Setup(f.project, f.socket, f.guides.get(), base::Logger());
  setenv("PATH", path.c_str(), 1);
  const auto after = Stamps(f.project);
  int written = 0;
  for (const auto& [file, stamp] : after) {
    auto it = before.find(file);
    written += it == before.end() || it->second != stamp;
  }
  auto counted = base::ReadFile(f.count_file);
  const int gits = counted ? static_cast<int>(std::count(counted->begin(), counted->end(), '\n')) : 0;

  const double setup = t.Seconds("BM_SetupUnchanged"), status = t.Seconds("BM_GitStatusPorcelain");
  if (setup > 0 && status > 0) {
    std::printf("\nProject set-up, nothing changed:        %8.2f ms\n", setup * 1e3);
    std::printf("git status --porcelain, same project:   %8.2f ms\n", status * 1e3);
    std::printf("ratio set-up / git status:              %8.2f\n", setup / status);
  }
  std::printf("files written by an unchanged set-up:   %8d\n", written);
  std::printf("git processes per set-up:               %8d\n", gits);
  std::error_code ec;
  fs::remove_all(f.dir, ec);
}

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, quenlor::Print); }
