// The install jobs' watcher: one poll of 20 emulator builds whose outputs are
// full scrollbacks (2 MiB of coloured build log with progress lines, none of
// them showing a launch yet), beside `grep -E` of the launch and done
// patterns over the same 20 texts as files. A poll takes each output as the
// terminal manager hands it over, removes the escape sequences and looks for
// a launch. The ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/internal/installtool/jobs.h"
#include "agent/internal/term/manager.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor {

// The jobs the tool keeps at most.
constexpr int kJobs = 20;

namespace {

// A build log of the terminal manager's default scrollback size.
std::string Scrollback(int seed) {
  std::string out;
  for (int i = 0; out.size() < static_cast<size_t>(term::kDefaultScrollback); ++i) {
    out += "\x1b[32m> Task :app:compileDebugKotlin\x1b[0m " + std::to_string(seed * 100000 + i) + "\r\n";
    out += "Downloading https://repo.maven.apache.org/maven2/com/x/lib-" + std::to_string(i) + ".jar 10%\r";
    out += "Downloading https://repo.maven.apache.org/maven2/com/x/lib-" + std::to_string(i) + ".jar 100%\r\n";
    out += "\x1b[1mw: file:///app/src/main/java/com/x/Main.kt:12:5 'x' is deprecated\x1b[0m\r\n";
  }
  out.resize(term::kDefaultScrollback);
  return out;
}

struct Outputs {
  testsupport::TempDir dir;
  std::vector<std::string> texts, files;
  Outputs() {
    for (int i = 0; i < kJobs; ++i) {
      texts.push_back(Scrollback(i));
      files.push_back(dir.Write("job" + std::to_string(i) + ".log", texts.back()));
    }
  }
};

Outputs& Shared() {
  static Outputs* o = new Outputs();
  return *o;
}

void BM_WatcherPoll(benchmark::State& state) {
  Outputs& o = Shared();
  std::vector<std::unique_ptr<installtool::Job>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::make_unique<installtool::Job>());
    jobs.back()->Kind = "emulator";
  }
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) {
      // The terminal manager answers a copy of the scrollback.
      base::Result<installtool::TermOutput> r = installtool::TermOutput{o.texts[i], true};
      if (jobs[i]->poll(r)) state.SkipWithError("a job ended");
    }
  }
  state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(o.texts[0].size()));
}
BENCHMARK(BM_WatcherPoll)->Unit(benchmark::kMillisecond);

void BM_GrepE(benchmark::State& state) {
  Outputs& o = Shared();
  base::Command c;
  c.program = "grep";
  c.args = {"-E", "-c",
            "Logs for your project will appear below|› Opening .+ on |Successfully launched the app|Starting: "
            "Intent|__QUENLOR_DONE_[0-9]+__"};
  for (const auto& f : o.files) c.args.push_back(f);
  for (auto _ : state) {
    auto r = base::RunCapture(c, std::chrono::seconds(60));
    if (!r) state.SkipWithError("grep failed to run");
  }
  state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(o.texts[0].size()));
}
BENCHMARK(BM_GrepE)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenlor

int main(int argc, char** argv) {
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double ours = t.Seconds("BM_WatcherPoll"), grep = t.Seconds("BM_GrepE");
    if (ours > 0 && grep > 0) {
      std::printf("one poll of %d jobs with full scrollbacks: watcher %.2f ms, grep -E %.2f ms, ratio %.2f\n",
                  quenlor::kJobs, ours * 1e3, grep * 1e3, ours / grep);
    }
  });
}
