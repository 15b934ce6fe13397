// The agent table's event-to-table latency: a stand-in herdr session with
// one agent pane, followed by a real Watcher; each status change of the pane
// (SetStatus) until the watcher announces the new status through OnChange,
// over 50 changes (p50, p90, max; the target is 300 ms, the 250 ms fold plus
// the snapshot). Beside it, the anchor: the same change's event line on a
// bare subscription socket, from SetStatus until a raw reader has the line.
// The figure to read is ours / anchor at p50 (the fold makes it large; the
// absolute p90 against the target is what holds).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/herdr/internal.h"
#include "bench/fixture_dir.h"
#include "testsupport/herdr_standin.h"

namespace {

using namespace quenlor;
using Steady = std::chrono::steady_clock;

constexpr int kChanges = 50;

struct Figures {
  double p50 = 0, p90 = 0, max = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.9), ms.back()};
}

double since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// The event lines of a bare subscription, read as they come.
class RawSubscription {
 public:
  RawSubscription(const std::string& socket, const std::string& pane) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    herdr::json req = {{"id", "sub"},
                       {"method", "events.subscribe"},
                       {"params", {{"subscriptions", {{{"type", "pane.agent_status_changed"}, {"pane_id", pane}}}}}}};
    std::string line = req.dump() + "\n";
    ok_ = write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && !Line().empty();
  }
  ~RawSubscription() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  std::string Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, n);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

void BM_EventToTable(benchmark::State& state) {
  std::string dir = benchsupport::MakeTreeDir("herdr-table", "/dev/shm");
  std::string socket = herdr::socketPath(dir, "");
  auto herdrd = testsupport::HerdrStandin::Start({.socket = socket, .tmux = nullptr});
  if (!herdrd) {
    state.SkipWithError("the herdr stand-in does not start (tmux missing?)");
    return;
  }
  std::string ws = herdrd->AddWorkspace("bench", dir);
  std::string pane = herdrd->AddPane(herdrd->AddTab(ws, "main"), dir, "sleep 3600", "claude");
  herdrd->SetStatus(pane, "idle");
  const std::string id = herdr::PaneSessionID("", pane);
  const char* statuses[] = {"working", "idle"};

  Figures ours, anchor;
  for (auto _ : state) {
    // The anchor, with no watcher subscribed.
    std::vector<double> raw;
    {
      RawSubscription sub(socket, pane);
      if (!sub.ok()) {
        state.SkipWithError("the bare subscription failed");
        return;
      }
      for (int i = 0; i < kChanges; ++i) {
        auto t0 = Steady::now();
        herdrd->SetStatus(pane, statuses[i % 2]);
        if (sub.Line().empty()) break;
        raw.push_back(since(t0));
      }
    }
    herdrd->SetStatus(pane, "idle");

    std::mutex mu;
    std::condition_variable cv;
    std::string last;
    auto w = std::make_shared<herdr::Watcher>(
        herdr::WatcherOptions{.Dir = dir, .Log = {}, .OnChange = [&](const std::string& got, const std::string& st) {
                                if (got != id) return;
                                std::lock_guard lock(mu);
                                last = st;
                                cv.notify_all();
                              }});
    base::Stop stop;
    std::thread run([&] { w->Run(stop); });
    auto wait = [&](const std::string& want) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return last == want; });
    };
    std::vector<double> table;
    if (wait("idle") && herdrd->WaitSubscriptions(1)) {
      // Let the subscription's first refresh pass.
      while (herdrd->Snapshots() < 2) std::this_thread::yield();
      for (int i = 0; i < kChanges; ++i) {
        auto t0 = Steady::now();
        herdrd->SetStatus(pane, statuses[i % 2]);
        if (!wait(statuses[i % 2])) break;
        table.push_back(since(t0));
      }
    }
    stop.Raise();
    run.join();
    ours = figures(table);
    anchor = figures(raw);
    state.counters["changes"] = static_cast<double>(table.size());
  }
  state.counters["ours_p50_ms"] = ours.p50;
  state.counters["ours_p90_ms"] = ours.p90;
  state.counters["ours_max_ms"] = ours.max;
  state.counters["anchor_p50_ms"] = anchor.p50;
  state.counters["anchor_p90_ms"] = anchor.p90;
  state.counters["anchor_max_ms"] = anchor.max;
  state.counters["ratio_p50"] = anchor.p50 > 0 ? ours.p50 / anchor.p50 : 0;
  state.counters["target_p90_ms"] = 300;
  herdrd.reset();
  benchsupport::RunTool({"rm", "-rf", dir});
}
BENCHMARK(BM_EventToTable)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
