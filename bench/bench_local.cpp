// The local client socket: throughput of one channel from the agent to a
// command-line client in 1 MiB messages, beside a plain Unix socket pair
// moving the same bytes in 1 MiB writes in the same run (the ratio is printed
// at the end), and the round trip of a small control request (ping) over an
// open connection, with its median and 99th percentile, beside one byte
// there and back over a plain socket pair as the floor.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/ctl.h"
#include "agent/internal/peer/local.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 1 << 20;
constexpr int kPerIteration = 64;  // 64 MiB per iteration

/// A local socket server on a private folder for the whole run; the
/// channels its clients open (other than "ctl") are handed to the benchmark.
class Agent {
 public:
  Agent() {
    char tmpl[] = "/tmp/quenlor-bench-local-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    peer::LocalHandlers h;
    h.route = [this, deps = deps_](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener,
                                   base::Logger log) {
      if (ch->Label() == "ctl") {
        peer::ServeCtl(ch, deps, opener, log, nullptr);
        return;
      }
      std::lock_guard lk(mu_);
      routed_ = ch;
      cv_.notify_all();
    };
    thread_ = std::thread([this, h] { (void)peer::ServeLocal(stop_, dir_, deps_, quiet_, h); });
    for (int i = 0; i < 1000; ++i) {
      if (auto c = localclient::Dial(dir_, "bench")) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Agent() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    for (const char* f : {"/client-token", "/client.sock", "/client.sock.lock"}) ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

  /// The agent's side of the channel that a client just opened.
  peer::DataChannelPtr TakeRouted() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return routed_ != nullptr; });
    return std::exchange(routed_, nullptr);
  }

 private:
  std::string dir_;
  peer::Deps deps_;
  base::Logger quiet_{std::make_shared<base::TextHandler>(2, static_cast<base::Level>(1000))};
  base::Stop stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  peer::DataChannelPtr routed_;
};

Agent& TheAgent() {
  static Agent a;
  return a;
}

/// Bytes per second of the last run of each transfer benchmark.
double g_local_rate = 0, g_plain_rate = 0;

void BM_LocalChannelToClient(benchmark::State& state) {
  auto client = localclient::Dial(TheAgent().dir(), "bench");
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  auto ch = (*client)->Open("bench-stream");
  if (!ch) {
    state.SkipWithError(ch.error().message().c_str());
    return;
  }
  auto agent_side = TheAgent().TakeRouted();
  const std::string msg(kMessage, 'q');
  size_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPerIteration; ++i)
        if (!agent_side->Send(msg)) return;
    });
    for (int i = 0; i < kPerIteration; ++i) {
      auto m = (*ch)->Msgs.Recv();
      if (!m) break;
      bytes += m->size();
      benchmark::DoNotOptimize(m->data());
    }
    sender.join();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  g_local_rate = bytes / secs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LocalChannelToClient)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainSocketPair(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const std::string msg(kMessage, 'q');
  std::string buf(kMessage, '\0');
  size_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPerIteration; ++i) {
        size_t off = 0;
        while (off < msg.size()) {
          ssize_t n = ::send(sv[0], msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      }
    });
    size_t want = kMessage * kPerIteration;
    while (want > 0) {
      ssize_t n = ::recv(sv[1], buf.data(), std::min(buf.size(), want), 0);
      if (n <= 0) break;
      want -= static_cast<size_t>(n);
      bytes += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf.data());
    sender.join();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  g_plain_rate = bytes / secs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_PlainSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalControlRoundTrip(benchmark::State& state) {
  auto client = localclient::Dial(TheAgent().dir(), "bench");
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  v1::CtlRequest ping;
  ping.mutable_ping();
  for (int i = 0; i < 100; ++i) (void)(*client)->Call(ping, 5s);  // warm the delivery tasks
  std::vector<double> us;
  us.reserve(200000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = (*client)->Call(ping, 5s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_LocalControlRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

/// The floor for the round trip: one byte there and back over a plain
/// socket pair between two threads, with the same percentiles.
void BM_PlainSocketPairRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char c;
    while (::recv(fd, &c, 1, 0) == 1)
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
  });
  std::vector<double> us;
  us.reserve(200000);
  char c = 'p';
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (::send(sv[0], &c, 1, MSG_NOSIGNAL) != 1 || ::recv(sv[0], &c, 1, 0) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_PlainSocketPairRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_local_rate > 0 && g_plain_rate > 0)
    std::printf("local channel: %.2f GB/s, plain socket pair: %.2f GB/s, ratio %.2f\n", g_local_rate / 1e9,
                g_plain_rate / 1e9, g_local_rate / g_plain_rate);
  return 0;
}
