// The local client socket: throughput of one channel from the agent to a
// command-line client in 1 MiB messages sent under the framed writer's
// watermarks, and through the framed writer itself (16 KiB messages), beside
// a plain Unix socket pair moving the same bytes in 1 MiB writes in the same
// run; and the round trip of a small control request (ping) over an open
// connection, idle and while another channel of the same connection floods
// the client, with its median and 99th percentile, beside one byte there and
// back over a plain socket pair as the floor. The ratios are printed at the
// end.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "pkg/wire/writer.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 1 << 20;
constexpr int kPerIteration = 64;  // 64 MiB per iteration
// The watermarks the agent's producers use (terminal output, long answers, files).
constexpr uint64_t kLowWater = 1u << 20, kHighWater = 4u << 20;

/// A local socket server on a private folder for the whole run; the
/// channels its clients open (other than "ctl") are handed to the benchmark.
class Agent {
 public:
  Agent() {
    char tmpl[] = "/tmp/quenlor-bench-local-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    peer::LocalHandlers h;
    h.route = [this](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener,
                                   base::Logger log) {
      if (ch->Label() == "ctl") {
        ctl::ServeCtl(ch, ctl::Deps{}, opener, log, nullptr);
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

/// Bytes per second of the last run of each transfer benchmark, and the
/// median round trips.
double g_local_rate = 0, g_framed_rate = 0, g_plain_rate = 0;
double g_local_rtt = 0, g_flood_rtt = 0, g_plain_rtt = 0;

/// Holds a sender of whole messages back while the channel has the high
/// watermark or more queued, as the framed writer does, until it drained to
/// the low one.
class HighWater {
 public:
  explicit HighWater(const peer::DataChannelPtr& ch) : ch_(ch) {
    ch->OnBufferedAmountLow(kLowWater, [st = st_] {
      std::lock_guard lk(st->mu);
      st->low = true;
      st->cv.notify_all();
    });
  }
  void Wait() {
    std::unique_lock lk(st_->mu);
    while (ch_->BufferedAmount() >= kHighWater) {
      st_->low = false;
      st_->cv.wait_for(lk, 1s, [&] { return st_->low; });
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool low = true;
  };
  peer::DataChannelPtr ch_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

/// A client connection and a channel it opened, with the agent's side of it.
struct Stream {
  std::unique_ptr<localclient::Client> client;
  std::shared_ptr<localclient::Channel> ch;
  peer::DataChannelPtr agent_side;
};

std::optional<Stream> OpenStream(benchmark::State& state, const std::string& label) {
  auto client = localclient::Dial(TheAgent().dir(), "bench");
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return std::nullopt;
  }
  auto ch = (*client)->Open(label);
  if (!ch) {
    state.SkipWithError(ch.error().message().c_str());
    return std::nullopt;
  }
  return Stream{std::move(*client), std::move(*ch), TheAgent().TakeRouted()};
}

void BM_LocalChannelToClient(benchmark::State& state) {
  auto s = OpenStream(state, "bench-stream");
  if (!s) return;
  auto& ch = s->ch;
  auto agent_side = s->agent_side;
  HighWater hw(agent_side);
  const std::string msg(kMessage, 'q');
  size_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPerIteration; ++i) {
        hw.Wait();
        if (!agent_side->Send(msg)) return;
      }
    });
    for (int i = 0; i < kPerIteration; ++i) {
      auto m = ch->Msgs.Recv();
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

/// The path of terminal output and long answers: a framed writer with the
/// product's watermarks, so 16 KiB messages.
void BM_LocalFramedWriterToClient(benchmark::State& state) {
  auto s = OpenStream(state, "bench-framed");
  if (!s) return;
  auto writer = wire::NewWriterWatermarks(s->agent_side, kLowWater, kHighWater);
  const std::string msg(kMessage, 'q');
  const size_t want = kMessage * kPerIteration;
  size_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPerIteration; ++i)
        if (!writer->Write(msg).ok()) return;
    });
    for (size_t got = 0; got < want;) {
      auto m = s->ch->Msgs.Recv();
      if (!m) break;
      got += m->size();
      bytes += m->size();
      benchmark::DoNotOptimize(m->data());
    }
    sender.join();
  }
  writer->Close();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  g_framed_rate = bytes / secs;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LocalFramedWriterToClient)->UseRealTime()->Unit(benchmark::kMillisecond);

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

/// Median and 99th percentile of the samples, in the state's counters;
/// gives the median.
double Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return us[us.size() / 2];
}

/// Ping round trips on the client's "ctl"; flood: another channel of the
/// same connection carries a framed writer's stream to the client meanwhile.
void ControlRoundTrip(benchmark::State& state, bool flood, double* median) {
  std::optional<Stream> s;
  if (flood) {
    s = OpenStream(state, "bench-flood");
    if (!s) return;
  } else {
    auto client = localclient::Dial(TheAgent().dir(), "bench");
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      return;
    }
    s = Stream{std::move(*client), nullptr, nullptr};
  }
  auto& client = s->client;
  std::atomic<bool> stop{false};
  std::shared_ptr<wire::Writer> writer;
  std::thread flooder, drainer;
  if (flood) {
    writer = wire::NewWriterWatermarks(s->agent_side, kLowWater, kHighWater);
    flooder = std::thread([&] {
      const std::string msg(kMessage, 'f');
      while (!stop.load())
        if (!writer->Write(msg).ok()) return;
    });
    drainer = std::thread([ch = s->ch] {
      while (auto m = ch->Msgs.Recv()) benchmark::DoNotOptimize(m->data());
    });
  }
  v1::CtlRequest ping;
  ping.mutable_ping();
  for (int i = 0; i < 100; ++i) (void)client->Call(ping, 5s);  // warm the delivery tasks
  std::vector<double> us;
  us.reserve(200000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client->Call(ping, 5s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  if (flood) {
    stop.store(true);
    writer->Close();
    flooder.join();
    client->Close();
    drainer.join();
  }
  *median = Percentiles(state, us);
}

void BM_LocalControlRoundTrip(benchmark::State& state) { ControlRoundTrip(state, false, &g_local_rtt); }
BENCHMARK(BM_LocalControlRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LocalControlRoundTripUnderFlood(benchmark::State& state) { ControlRoundTrip(state, true, &g_flood_rtt); }
BENCHMARK(BM_LocalControlRoundTripUnderFlood)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
  g_plain_rtt = Percentiles(state, us);
}
BENCHMARK(BM_PlainSocketPairRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_plain_rate > 0) {
    if (g_local_rate > 0)
      std::printf("local channel, 1 MiB messages: %.2f GB/s, plain socket pair: %.2f GB/s, ratio %.2f\n",
                  g_local_rate / 1e9, g_plain_rate / 1e9, g_local_rate / g_plain_rate);
    if (g_framed_rate > 0)
      std::printf("local channel, framed writer: %.2f GB/s, plain socket pair: %.2f GB/s, ratio %.2f\n",
                  g_framed_rate / 1e9, g_plain_rate / 1e9, g_framed_rate / g_plain_rate);
  }
  if (g_plain_rtt > 0) {
    if (g_local_rtt > 0)
      std::printf("ctl round trip, idle: p50 %.1f us, plain socket pair: %.1f us, ratio %.1f\n", g_local_rtt,
                  g_plain_rtt, g_local_rtt / g_plain_rtt);
    if (g_flood_rtt > 0)
      std::printf("ctl round trip, another channel flooding: p50 %.1f us, plain socket pair: %.1f us, ratio %.1f\n",
                  g_flood_rtt, g_plain_rtt, g_flood_rtt / g_plain_rtt);
  }
  return 0;
}
