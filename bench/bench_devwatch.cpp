// A website's live reload on a tree of 8,000 files: the time from saving a
// page until the agent's dev-watch prints its reload line, beside
// `inotifywait -r` seeing the same save in the same run (the ratio is
// printed at the end), and the CPU that dev-watch spends while nothing
// changes (share of one core, beside inotifywait's). The site is served by
// python's http.server; dev-watch is the built program, run as the website
// task's script runs it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/devwatch/snapshot.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 8000;  // the most a snapshot takes with live reload on

// The lines a child prints, each with the time it was read.
class LineLog {
 public:
  explicit LineLog(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~LineLog() {
    done_ = true;
    reader_.join();
  }
  /// The time of the first line after `since` that holds `text`, waiting up to `most`.
  std::optional<Clock::time_point> WaitFor(const std::string& text, Clock::time_point since,
                                           std::chrono::milliseconds most) {
    const auto until = Clock::now() + most;
    while (Clock::now() < until) {
      {
        std::lock_guard g(mu_);
        for (const auto& [at, line] : lines_) {
          if (at >= since && line.find(text) != std::string::npos) return at;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

 private:
  void Read() {
    std::string part;
    char buf[4096];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      const auto at = Clock::now();
      part.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
        std::lock_guard g(mu_);
        lines_.emplace_back(at, part.substr(0, nl));
      }
    }
  }
  int fd_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

// CPU seconds (user and system) the process has used.
double cpuSeconds(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const auto fields = base::Split(stat->substr(stat->rfind(')') + 2), ' ');
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

struct Setup {
  std::string root, site;
  testsupport::HeldPort held;  // python's server binds it while it is held
  int port = 0;
  std::optional<base::Process> server, watch, inotify;
  std::unique_ptr<LineLog> watch_lines, inotify_lines;
  std::string error;

  Setup() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/dev/shm") + "/bench-devwatch-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      error = "no temporary folder";
      return;
    }
    root = pattern;
    site = root + "/site";
    const char* exts[] = {".js", ".css", ".png", ".html", ".json", ".ts", ".svg", ".md"};
    (void)base::WriteFileAtomic(site + "/index.html", "<html>0</html>", 0644);
    (void)base::WriteFileAtomic(site + "/ready.probe", "", 0644);
    for (int i = 2; i < kFiles; ++i) {
      const std::string dir = site + "/d" + std::to_string(i % 100) + "/s" + std::to_string(i % 7);
      (void)base::MkdirAll(dir, 0755);
      const std::string path = dir + "/f" + std::to_string(i) + exts[i % 8];
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
    port = held.Port();
    base::Command c;
    c.program = "python3";
    c.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)};
    c.dir = site;
    auto p = base::Process::Start(c);
    if (!p) {
      error = p.error().message();
      return;
    }
    server.emplace(std::move(*p));
    base::Command w;
    w.program = QUENLOR_AGENT_BIN;
    w.args = {"dev-watch", "--website", "--live-reload", "--port=" + std::to_string(port), "--dir=" + site,
              "--restart-flag=" + root + "/restart"};
    w.out = base::Stdio::Pipe();
    auto wp = base::Process::Start(w);
    if (!wp) {
      error = wp.error().message();
      return;
    }
    watch.emplace(std::move(*wp));
    watch_lines = std::make_unique<LineLog>(watch->fd(base::Process::Stream::kOut));
    if (!watch_lines->WaitFor("Your website is ready", Clock::time_point{}, 60s)) {
      error = "dev-watch did not report the site ready";
      return;
    }
    base::Command n;
    n.program = "inotifywait";
    n.args = {"-r", "-m", "-q", "-e", "close_write,moved_to,create", "--format", "%w%f", site};
    n.out = base::Stdio::Pipe();
    n.err = base::Stdio::Pipe();
    auto np = base::Process::Start(n);
    if (!np) {
      error = "inotifywait: " + np.error().message() + " (scripts/install-deps installs inotify-tools)";
      return;
    }
    inotify.emplace(std::move(*np));
    inotify_lines = std::make_unique<LineLog>(inotify->fd(base::Process::Stream::kOut));
    // inotifywait is ready once it reports a file it watches.
    for (int i = 0; i < 600; ++i) {
      const auto t0 = Clock::now();
      // Written in place: a file more would take the tree past the most
      // files that live reload watches.
      int fd = ::open((site + "/ready.probe").c_str(), O_WRONLY | O_TRUNC);
      if (fd >= 0) {
        (void)!::write(fd, "x", 1);
        ::close(fd);
      }
      if (inotify_lines->WaitFor("ready.probe", t0, 100ms)) break;
    }
  }
  ~Setup() {
    inotify_lines.reset();
    watch_lines.reset();
    if (inotify) inotify->Terminate(2s);
    if (watch) watch->Terminate(2s);
    if (server) server->Terminate(2s);
    base::Command rm;
    rm.program = "rm";
    rm.args = {"-rf", root};
    (void)base::RunCapture(rm, 60s);
  }
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

struct Figures {
  std::vector<double> watch_ms, inotify_ms;
  double watch_cpu = -1, inotify_cpu = -1;
} g;

void BM_SaveToReload(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pause_ms(0, 1000);
  int round = 0;
  for (auto _ : state) {
    // Saves come at any moment of dev-watch's once-a-second scan.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const auto t0 = Clock::now();
    const std::string page = "<html>" + std::to_string(++round) + "</html>";
    int fd = ::open((s.site + "/index.html").c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, page.data(), page.size()) < 0) {
      state.SkipWithError("the save failed");
      return;
    }
    ::close(fd);
    auto reload = s.watch_lines->WaitFor("[quenlor] website changed: reloading the page", t0, 10s);
    auto seen = s.inotify_lines->WaitFor("index.html", t0, 10s);
    if (!reload || !seen) {
      state.SkipWithError(!reload ? "dev-watch printed no reload line" : "inotifywait saw no save");
      return;
    }
    const double w = std::chrono::duration<double>(*reload - t0).count();
    state.SetIterationTime(w);
    g.watch_ms.push_back(w * 1e3);
    g.inotify_ms.push_back(std::chrono::duration<double>(*seen - t0).count() * 1e3);
  }
}
BENCHMARK(BM_SaveToReload)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_IdleCPU(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const double w0 = cpuSeconds(s.watch->pid()), n0 = cpuSeconds(s.inotify->pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(20s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    g.watch_cpu = (cpuSeconds(s.watch->pid()) - w0) / wall * 100;
    g.inotify_cpu = (cpuSeconds(s.inotify->pid()) - n0) / wall * 100;
    state.counters["devwatch_cpu_pct"] = g.watch_cpu;
    state.counters["inotifywait_cpu_pct"] = g.inotify_cpu;
  }
}
BENCHMARK(BM_IdleCPU)->Iterations(1)->Unit(benchmark::kSecond);

// One scan that walks: what each second of an idle watch would cost if
// every scan walked the tree.
void BM_WalkAndCompare(benchmark::State& state) {
  Setup& s = TheSetup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  devwatch::Snapshot base, now;
  devwatch::TakeSnapshot(s.site, base);
  for (auto _ : state) {
    devwatch::TakeSnapshot(s.site, now);
    benchmark::DoNotOptimize(devwatch::Diff(base, now, false));
  }
}
BENCHMARK(BM_WalkAndCompare)->Iterations(50)->Unit(benchmark::kMillisecond);

double mean(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) t += x;
  return v.empty() ? 0 : t / static_cast<double>(v.size());
}
double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::RunBenchmarks(argc, argv, [](const benchsupport::Timings& t) {
    if (!g.watch_ms.empty() && mean(g.inotify_ms) > 0) {
      std::printf("save to reload on %d files: dev-watch mean %.0f ms (max %.0f ms), inotifywait -r mean %.2f ms "
                  "(max %.2f ms), dev-watch/inotifywait time ratio %.0f\n",
                  kFiles, mean(g.watch_ms), most(g.watch_ms), mean(g.inotify_ms), most(g.inotify_ms),
                  mean(g.watch_ms) / mean(g.inotify_ms));
    }
    if (g.watch_cpu >= 0) {
      std::printf("idle CPU on %d files: dev-watch %.2f%% of a core, inotifywait -r %.2f%%%s\n", kFiles, g.watch_cpu,
                  g.inotify_cpu,
                  g.inotify_cpu > 0 ? (", ratio " + std::to_string(g.watch_cpu / g.inotify_cpu)).c_str() : "");
    }
    if (double walk = t.Seconds("BM_WalkAndCompare"); walk > 0 && g.watch_cpu >= 0) {
      std::printf("one walk and compare of %d files: %.1f ms, %.2f%% of a core if every 1 s scan walked; "
                  "idle dev-watch/walking every second ratio %.2f\n",
                  kFiles, walk * 1e3, walk * 100, g.watch_cpu / (walk * 100));
    }
  });
}
