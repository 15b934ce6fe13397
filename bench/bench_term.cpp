// The terminal manager under load, in one run:
//  - output throughput: `cat` of a 100 MiB text file in a terminal with one
//    attached screen whose channel drains at once, against tmux running the
//    same `cat` with an attached client (the ratio is printed at the end);
//  - fan-out: the same `cat` with 1, 4 and 16 attached screens, each
//    draining at once (target: 16 screens at most twice the time of one);
//  - memory of 100 idle shells with the default scrollback, per session;
//  - CPU of the once-a-second status pass with 100 open terminals.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/term/manager.h"
#include "bench/tmux_cat.h"
#include "bench/tree_rss.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = 100u << 20;
const char* const kEndMark = "END-OF-BENCH-FILE";

/// A 100 MiB file of 79-character lines, made once per run.
const std::string& BigFile() {
  static const std::string path =
      benchsupport::WriteCatFile("/tmp/quenlor-bench-term-" + std::to_string(getpid()) + ".txt", kFileBytes, kEndMark);
  return path;
}

/// A screen that takes everything at once and watches for the end mark.
class DrainChannel : public term::Channel {
 public:
  uint64_t BufferedAmount() override { return 0; }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  void OnBufferedAmountLow(uint64_t, std::function<void()>) override {}
  base::Status Send(std::string_view m) override {
    bytes_ += m.size();
    tail_.append(m.substr(m.size() > 64 ? m.size() - 64 : 0));
    if (tail_.find(kEndMark) != std::string::npos) {
      std::lock_guard lk(mu_);
      seen_ = true;
      cv_.notify_all();
    }
    if (tail_.size() > 128) tail_.erase(0, tail_.size() - 64);
    return base::Ok();
  }
  bool WaitEnd(std::chrono::seconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return seen_; });
  }
  uint64_t bytes() const { return bytes_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false, closed_ = false;
  std::atomic<uint64_t> bytes_{0};
  std::string tail_;
};

term::Options BenchOptions() {
  term::Options o;
  o.start = term::Start;
  return o;
}

double g_quenlor_seconds = 0, g_tmux_seconds = 0;

void BM_CatThroughput_Quenlor(benchmark::State& state) {
  const std::string& file = BigFile();
  term::Manager m(BenchOptions());
  for (auto _ : state) {
    v1::TerminalCreate req;
    req.set_command("bash");
    req.add_args("-c");
    req.add_args("read -r; cat " + file + "; read -r");
    auto id = m.Create(req);
    if (!id) {
      state.SkipWithError(id.error().what());
      return;
    }
    auto ch = std::make_shared<DrainChannel>();
    (void)m.Attach(*id, ch, 80, 24);
    auto t0 = std::chrono::steady_clock::now();
    (void)m.Input(*id, "\n");
    if (!ch->WaitEnd(300s)) {
      state.SkipWithError("the end of the file never arrived");
      return;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    g_quenlor_seconds += s;
    state.counters["screen_bytes"] = static_cast<double>(ch->bytes());
    (void)m.Kill(*id);
  }
  g_quenlor_seconds /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_CatThroughput_Quenlor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// tmux with a client attached in a real terminal whose output is drained.
void BM_CatThroughput_Tmux(benchmark::State& state) {
  g_tmux_seconds =
      benchsupport::TmuxCatBenchmark(state, BigFile(), "quenlor-bench-" + std::to_string(getpid()), kFileBytes);
}
BENCHMARK(BM_CatThroughput_Tmux)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

/// Seconds of the fan-out case per number of screens.
std::map<int, double> g_fanout_seconds;

void BM_CatFanOut(benchmark::State& state) {
  const std::string& file = BigFile();
  const int screens = static_cast<int>(state.range(0));
  term::Manager m(BenchOptions());
  double total = 0;
  for (auto _ : state) {
    v1::TerminalCreate req;
    req.set_command("bash");
    req.add_args("-c");
    req.add_args("read -r; cat " + file + "; read -r");
    auto id = m.Create(req);
    if (!id) {
      state.SkipWithError(id.error().what());
      return;
    }
    std::vector<std::shared_ptr<DrainChannel>> chans;
    for (int i = 0; i < screens; ++i) {
      chans.push_back(std::make_shared<DrainChannel>());
      // Screens of different clients, so that none replaces another.
      (void)m.AttachClient(*id, chans.back(), 80, 24, "screen-" + std::to_string(i), i > 0);
    }
    auto t0 = std::chrono::steady_clock::now();
    (void)m.Input(*id, "\n");
    for (auto& ch : chans) {
      if (!ch->WaitEnd(300s)) {
        state.SkipWithError("the end of the file never reached every screen");
        return;
      }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    (void)m.Kill(*id);
  }
  g_fanout_seconds[screens] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_CatFanOut)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

long RSSKiB() { return quenlor::benchsupport::SelfStatusKb("VmRSS"); }

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// 100 idle shells: resident memory of the agent per session, and the CPU
// the status pass costs per second once they sit still.
void BM_HundredIdleSessions(benchmark::State& state) {
  for (auto _ : state) {
    term::Manager m(BenchOptions());
    long before = RSSKiB();
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      v1::TerminalCreate req;
      auto id = m.Create(req);
      if (!id) {
        state.SkipWithError(id.error().what());
        return;
      }
      ids.push_back(*id);
    }
    std::this_thread::sleep_for(2s);  // prompts printed, status loop settled
    long after = RSSKiB();
    double cpu0 = CPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CPUSeconds() - cpu0;
    state.SetIterationTime(wall);
    state.counters["rss_per_session_KiB"] = static_cast<double>(after - before) / 100.0;
    state.counters["scrollback_KiB"] = static_cast<double>(term::kDefaultScrollback) / 1024.0;
    state.counters["target_per_session_KiB"] = static_cast<double>(term::kDefaultScrollback) / 1024.0 + 256;
    state.counters["status_cpu_ms_per_s"] = cpu / wall * 1000.0;
    m.Close();
  }
}
BENCHMARK(BM_HundredIdleSessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_quenlor_seconds > 0 && g_tmux_seconds > 0) {
    std::printf("cat of 100 MiB, one screen: quenlor %.0f ms, tmux %.0f ms; quenlor is %.2fx tmux's speed\n",
                g_quenlor_seconds * 1000, g_tmux_seconds * 1000, g_tmux_seconds / g_quenlor_seconds);
  }
  if (double one = g_fanout_seconds[1]; one > 0) {
    for (int n : {4, 16})
      if (double t = g_fanout_seconds[n]; t > 0)
        std::printf("cat of 100 MiB, %d screens: %.0f ms, one screen %.0f ms; ratio %.2f (target at most 2)\n", n,
                    t * 1000, one * 1000, t / one);
  }
  unlink(BigFile().c_str());
  benchmark::Shutdown();
  return 0;
}
