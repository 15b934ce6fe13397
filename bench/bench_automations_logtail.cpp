// The log-file source beside `tail -F FILE | grep --line-buffered -E PATTERN`,
// both following the same growing file in the same run.
//
// Throughput: a writer appends a batch of log lines (one in a hundred
// matching) as fast as it can, then a last matching line; each follower's
// processor time for the batch is its cost (ours: the follower thread's;
// theirs: tail's and grep's together), and the wall time until it reported
// the last line is shown beside it. The figure to hold: our cost at most
// 1.5 times theirs.
//
// Latency: single matching lines appended at uneven intervals; the time
// from the write until each follower reported the line. Ours polls once a
// second, so its figure is about half a second on average and under a
// second at most; theirs is woken by inotify.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/automations/logtail.h"
#include "bench/fixture_dir.h"
#include "bench/timings.h"
#include "pkg/base/file.h"
#include "pkg/base/spawn.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPattern = "ERROR (code=[0-9]+|END-OF-BATCH|mark=[0-9]+)";
constexpr size_t kBatchBytes = 64u << 20;
constexpr int kMarks = 24;

// Who saw which marked line, and when; and how many matching lines.
class Seen {
 public:
  void Line(std::string_view line) {
    const auto t = Clock::now();
    std::lock_guard lock(mu_);
    ++count_;
    if (auto at = line.find("mark="); at != std::string_view::npos) marks_[std::atoi(line.data() + at + 5)] = t;
    if (line.find("END-OF-BATCH") != std::string_view::npos) end_ = t;
    cv_.notify_all();
  }
  bool WaitMark(int mark, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return marks_.count(mark) > 0; });
  }
  bool WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return end_ != Clock::time_point{}; });
  }
  Clock::time_point Mark(int mark) {
    std::lock_guard lock(mu_);
    return marks_[mark];
  }
  Clock::time_point End() {
    std::lock_guard lock(mu_);
    return end_;
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  std::map<int, Clock::time_point> marks_;
  Clock::time_point end_{};
};

// Processor seconds a process has used so far (user and system).
double ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ThreadCPU(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// tail -F FILE | grep --line-buffered -E PATTERN, each line of its output
// handed to seen.
class TailGrep {
 public:
  TailGrep(const std::string& path, Seen& seen) {
    int link[2], out[2];
    if (::pipe2(link, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    base::SpawnRequest tail;
    tail.program = "tail";
    tail.search = true;
    tail.argv = {"tail", "-n", "0", "-F", path};
    tail.env = env;
    tail.stdio[1] = link[1];
    base::SpawnRequest grep;
    grep.program = "grep";
    grep.search = true;
    grep.argv = {"grep", "--line-buffered", "-E", kPattern};
    grep.env = env;
    grep.stdio[0] = link[0];
    grep.stdio[1] = out[1];
    ok_ = base::Spawn(tail, &tail_) == 0 && base::Spawn(grep, &grep_) == 0;
    ::close(link[0]);
    ::close(link[1]);
    ::close(out[1]);
    reader_ = std::thread([fd = out[0], &seen] {
      std::string pending;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t from = 0;
        for (size_t lf; (lf = pending.find('\n', from)) != std::string::npos; from = lf + 1)
          seen.Line(std::string_view(pending).substr(from, lf - from));
        pending.erase(0, from);
      }
      ::close(fd);
    });
  }
  ~TailGrep() {
    if (tail_ > 0) ::kill(-tail_, SIGTERM);
    if (grep_ > 0) ::kill(-grep_, SIGTERM);
    for (pid_t p : {tail_, grep_})
      if (p > 0) ::waitpid(p, nullptr, 0);
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  double CPU() const { return ProcessCPU(tail_) + ProcessCPU(grep_); }

 private:
  bool ok_ = false;
  pid_t tail_ = -1, grep_ = -1;
  std::thread reader_;
};

// Our follower on a thread of its own, with the product's poll of a second.
class Ours {
 public:
  Ours(const std::string& path, Seen& seen) {
    src_.Type = "log";
    src_.Path = path;
    src_.Regex = kPattern;
    thread_ = std::thread([this, &seen] {
      (void)automations::tailLog(
          stop_, src_, [&seen](automations::Event ev) { seen.Line(ev.Text); }, 1s, automations::Clock{});
    });
    ::pthread_getcpuclockid(thread_.native_handle(), &cpu_);
  }
  ~Ours() {
    stop_.Raise();
    thread_.join();
  }
  double CPU() const { return ThreadCPU(cpu_); }

 private:
  automations::Source src_;
  base::Stop stop_;
  std::thread thread_;
  clockid_t cpu_{};
};

struct Figures {
  double ourCPU = 0, theirCPU = 0, ourWall = 0, theirWall = 0, mb = 0;
  std::vector<double> ourLat, theirLat;
  int64_t ourLines = 0, theirLines = 0;
};
Figures figures;

void Append(int fd, std::string_view text) { (void)base::WriteFull(fd, text); }

void BM_FollowGrowingLog(benchmark::State& state) {
  const std::string dir = benchsupport::MakeTreeDir("automations-logtail", "/dev/shm");
  const std::string path = dir + "/server.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    Seen ours, theirs;
    TailGrep tg(path, theirs);
    Ours us(path, ours);
    if (!tg.ok()) {
      state.SkipWithError("tail or grep did not start");
      break;
    }
    // Both followers are at the end of the file once each has reported a line written after their start.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      Append(fd, "ERROR mark=" + std::to_string(1000 + i) + " ready\n");
      ready = ours.WaitMark(1000 + i, 1500ms) && theirs.WaitMark(1000 + i, 1500ms);
    }
    if (!ready) {
      state.SkipWithError("the followers did not start");
      break;
    }
    const int64_t ourBefore = ours.Count(), theirBefore = theirs.Count();

    // Throughput.
    std::string chunk;
    int64_t n = 0;
    while (chunk.size() < 65000) {
      char line[160];
      int len = (n % 100 == 7)
                    ? std::snprintf(line, sizeof line, "2026-01-01T00:00:00.000Z ERROR code=%03lld request failed upstream=backend-%lld\n",
                                    static_cast<long long>(n % 1000), static_cast<long long>(n % 7))
                    : std::snprintf(line, sizeof line,
                                    "2026-01-01T00:00:00.000Z INFO  GET /api/items/%lld 200 12ms user=u%lld trace=abcdef0123\n",
                                    static_cast<long long>(n), static_cast<long long>(n % 97));
      chunk.append(line, static_cast<size_t>(len));
      ++n;
    }
    int64_t matchesPerChunk = 0;
    for (size_t at = chunk.find("ERROR code="); at != std::string::npos; at = chunk.find("ERROR code=", at + 1))
      ++matchesPerChunk;
    const double ourCPU0 = us.CPU(), theirCPU0 = tg.CPU();
    const auto t0 = Clock::now();
    size_t written = 0;
    int64_t chunks = 0;
    while (written < kBatchBytes) {
      Append(fd, chunk);
      written += chunk.size();
      ++chunks;
    }
    Append(fd, "ERROR END-OF-BATCH\n");
    if (!ours.WaitEnd(60s) || !theirs.WaitEnd(60s)) {
      state.SkipWithError("a follower did not reach the end of the batch");
      break;
    }
    figures.ourWall = std::chrono::duration<double>(ours.End() - t0).count();
    figures.theirWall = std::chrono::duration<double>(theirs.End() - t0).count();
    figures.ourCPU = us.CPU() - ourCPU0;
    figures.theirCPU = tg.CPU() - theirCPU0;
    figures.mb = static_cast<double>(written) / (1 << 20);
    figures.ourLines = ours.Count() - ourBefore;
    figures.theirLines = theirs.Count() - theirBefore;
    if (figures.ourLines != chunks * matchesPerChunk + 1 || figures.theirLines != figures.ourLines)
      state.SkipWithError("the followers reported different lines");

    // Latency: the intervals don't divide the poll, so the lines fall at
    // every point of our follower's second.
    for (int i = 0; i < kMarks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(97 + (i * 131) % 400));
      const auto at = Clock::now();
      Append(fd, "2026-01-01T00:00:01.000Z ERROR mark=" + std::to_string(i) + " latency probe\n");
      if (!ours.WaitMark(i, 5s) || !theirs.WaitMark(i, 5s)) {
        state.SkipWithError("a follower missed a probe");
        break;
      }
      figures.ourLat.push_back(std::chrono::duration<double>(ours.Mark(i) - at).count());
      figures.theirLat.push_back(std::chrono::duration<double>(theirs.Mark(i) - at).count());
    }
  }
  ::close(fd);
  benchsupport::RunTool({"rm", "-rf", dir});
}
BENCHMARK(BM_FollowGrowingLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void Print(const benchsupport::Timings&) {
  const Figures& f = figures;
  if (f.mb == 0) return;
  std::printf("\nFollowing one growing log (%.0f MB, %lld matching lines)\n", f.mb, static_cast<long long>(f.ourLines));
  std::printf("  log source:     %6.3f s of processor (%7.1f MB/s), last line after %6.3f s\n", f.ourCPU,
              f.ourCPU > 0 ? f.mb / f.ourCPU : 0.0, f.ourWall);
  std::printf("  tail -F | grep: %6.3f s of processor (%7.1f MB/s), last line after %6.3f s\n", f.theirCPU,
              f.theirCPU > 0 ? f.mb / f.theirCPU : 0.0, f.theirWall);
  if (f.theirCPU > 0)
    std::printf("  throughput cost, ours / theirs: %5.2fx (target: at most 1.5x)\n", f.ourCPU / f.theirCPU);
  std::printf("Latency of a matching line (%zu probes)\n", f.ourLat.size());
  std::printf("  log source:     mean %6.1f ms, max %6.1f ms (target: under 1000 ms)\n", Mean(f.ourLat) * 1e3,
              Max(f.ourLat) * 1e3);
  std::printf("  tail -F | grep: mean %6.1f ms, max %6.1f ms\n", Mean(f.theirLat) * 1e3, Max(f.theirLat) * 1e3);
  if (Mean(f.theirLat) > 0)
    std::printf("  latency, ours / theirs: %7.1fx (ours polls once a second; theirs is woken by the kernel)\n",
                Mean(f.ourLat) / Mean(f.theirLat));
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, Print); }
