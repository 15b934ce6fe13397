// One open herdr pane view for 10 seconds at the control channel's period of
// 250 ms, over a stand-in herdr session whose pane (a real tmux pane) prints
// the time every second, while a reader takes the frames. Our figure is the
// CPU time of this process during that run (getrusage RUSAGE_SELF) less what
// the in-process stand-in spends on the screen captures it makes for the
// view, measured on its own as the same number of captures at the same
// period. The anchor is the plainest poll of the same pane: a loop running
// `tmux capture-pane -e -p` every 250 ms for as long, its cost the CPU time
// of those child processes (RUSAGE_CHILDREN). Both are reported as CPU
// milliseconds per minute, with the ratio ours / anchor (to hold: at most 1).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/internal/herdr/herdr.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/herdr_standin.h"

namespace {

using namespace quenlor;
using Ms = std::chrono::milliseconds;

constexpr Ms kPeriod{250};
constexpr Ms kRun{10000};
constexpr double kMinute = 60000.0;

double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Work {
  Work() {
    dir = benchsupport::MakeTreeDir("herdr-paneview", "/tmp");
    socket = base::JoinPath(dir, "herdr.sock");
    herdr = testsupport::HerdrStandin::Start({socket, nullptr});
    if (!herdr) return;
    std::string ws = herdr->AddWorkspace("bench", dir);
    std::string tab = herdr->AddTab(ws, "main");
    pane = herdr->AddPane(tab, dir, "while :; do date +%T.%N; sleep 1; done", "claude");
    tmuxPane = herdr->TmuxPane(pane);
    agent.Socket = socket;
    agent.PaneID = pane;
    agent.Kind = "claude";
    agent.ID = herdr::PaneSessionID("", pane);
  }
  ~Work() {
    herdr.reset();
    benchsupport::RunTool({"rm", "-rf", dir});
  }
  std::string dir, socket, pane, tmuxPane;
  std::unique_ptr<testsupport::HerdrStandin> herdr;
  herdr::Agent agent;
};

Work& TheWork() {
  static Work w;
  return w;
}

/// Runs step every period for the run's length; the number of steps.
template <typename F>
int every(F step) {
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  for (auto next = start; next < start + kRun; next += kPeriod) {
    std::this_thread::sleep_until(next);
    step();
    ++n;
  }
  return n;
}

double g_ours = 0, g_anchor = 0, g_standin = 0, g_view = 0;

void BM_PaneView(benchmark::State& state) {
  Work& w = TheWork();
  if (!w.herdr) {
    state.SkipWithError("no stand-in herdr (tmux missing?)");
    return;
  }
  for (auto _ : state) {
    // The stand-in's own share: the captures it makes for the view's reads.
    double before = cpuMs(RUSAGE_SELF);
    every([&] { benchmark::DoNotOptimize(w.herdr->tmux().Capture(w.tmuxPane, true)); });
    g_standin = cpuMs(RUSAGE_SELF) - before;

    before = cpuMs(RUSAGE_SELF);
    auto view = herdr::newPaneView(kPeriod, w.agent);
    std::atomic<size_t> bytes{0};
    std::thread reader([&] {
      char buf[4096];
      while (auto n = view->Read(buf)) bytes += *n;
    });
    std::this_thread::sleep_for(kRun);
    (void)view->Close();
    reader.join();
    view.reset();
    g_view = cpuMs(RUSAGE_SELF) - before;
    g_ours = std::max(0.0, g_view - g_standin);
    state.counters["frame_bytes"] = static_cast<double>(bytes.load());
  }
  state.counters["ours_cpu_ms_per_min"] = g_ours * kMinute / kRun.count();
  state.counters["standin_cpu_ms_per_min"] = g_standin * kMinute / kRun.count();
}
BENCHMARK(BM_PaneView)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturePaneLoop(benchmark::State& state) {
  Work& w = TheWork();
  if (!w.herdr) {
    state.SkipWithError("no stand-in herdr (tmux missing?)");
    return;
  }
  for (auto _ : state) {
    double before = cpuMs(RUSAGE_CHILDREN);
    every([&] {
      base::Command cmd;
      cmd.program = "tmux";
      cmd.args = {"-S", w.herdr->tmux().socket(), "capture-pane", "-e", "-p", "-t", w.tmuxPane};
      benchmark::DoNotOptimize(base::RunCapture(cmd, std::chrono::seconds(5)));
    });
    g_anchor = cpuMs(RUSAGE_CHILDREN) - before;
  }
  state.counters["anchor_cpu_ms_per_min"] = g_anchor * kMinute / kRun.count();
}
BENCHMARK(BM_CapturePaneLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings&) {
    const double ours = g_ours * kMinute / kRun.count(), anchor = g_anchor * kMinute / kRun.count();
    std::printf("\nherdr pane view, %lld s at %lld ms:\n", static_cast<long long>(kRun.count() / 1000),
                static_cast<long long>(kPeriod.count()));
    std::printf("  ours (process CPU less the stand-in's captures) %.1f ms CPU/min\n", ours);
    std::printf("  stand-in's captures (excluded)                   %.1f ms CPU/min\n",
                g_standin * kMinute / kRun.count());
    std::printf("  anchor: tmux capture-pane -e -p loop             %.1f ms CPU/min\n", anchor);
    if (anchor > 0)
      std::printf("  ratio ours / anchor                              %.2f (target <= 1)\n", ours / anchor);
  });
}
