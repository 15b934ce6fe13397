// The signalling client: envelopes through the client to the service
// stand-in and back. The agent sends ICE candidates addressed to itself; the
// stand-in relays each back (stamping the sender), so one round trip is the
// client's whole road: its queue and writer out, its reader and handler in.
// Measured one at a time (latency) and 128 in flight (throughput), beside a
// bare Beast websocket client sending the same envelopes to the same server
// in the same run. The ratios are printed at the end.
#include <benchmark/benchmark.h>

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <functional>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/signal/signal.h"
#include "bench/timings.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr int kWindow = 128;  // envelopes in flight (the client's queue holds 256)

v1::Envelope Candidate(const std::string& to) {
  v1::Envelope e;
  e.set_msg_id("0123456789abcdef");
  auto* c = e.mutable_candidate();
  c->set_session_id("0123456789abcdef0123456789abcdef");
  c->set_to_device_id(to);
  c->set_candidate("candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0");
  c->set_sdp_mid("0");
  return e;
}

/// The stand-in with two devices: the client's and the bare anchor's.
struct Service {
  Service() : signal(server) {
    signal.AddDevice({"tok-client", "client", v1::DEVICE_KIND_AGENT, std::string(32, 'c')});
    signal.AddDevice({"tok-bare", "bare", v1::DEVICE_KIND_AGENT, std::string(32, 'b')});
  }
  testsupport::StandIn server;
  testsupport::SignalService signal;
};

Service& TheService() {
  static Service s;
  return s;
}

/// The signalling client, running, counting what its handler gets.
class Agent {
 public:
  Agent() {
    auto c = signal::Client::New(TheService().server.URL(), "tok-client", [this](const v1::Envelope&) {
      std::lock_guard lk(mu_);
      ++got_;
      cv_.notify_all();
    }, base::Logger());
    if (!c) return;
    client_ = *c;
    thread_ = std::thread([this] { client_->Run(stop_); });
    TheService().signal.WaitConnected("client", 10s);
  }
  ~Agent() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return client_ != nullptr && TheService().signal.Connected("client"); }
  bool Send(const v1::Envelope& e) { return client_->Send(e).has_value(); }
  /// Waits until the handler has had n envelopes in all.
  bool WaitFor(uint64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_ >= n; });
  }
  uint64_t got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::shared_ptr<signal::Client> client_;
  base::Stop stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t got_ = 0;
};

/// A bare websocket client: connect, hello, then plain blocking writes and reads.
class Bare {
 public:
  Bare() : ws_(io_) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), TheService().server.Port()), ec);
    if (!ec) ws_.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) ws_.handshake("127.0.0.1", "/v1/ws", ec);
    if (ec) return;
    ws_.binary(true);
    v1::Envelope hello;
    hello.mutable_hello()->set_auth_token("tok-bare");
    ok_ = Write(hello.SerializeAsString()) && Read();
  }
  bool ok() const { return ok_; }
  bool Write(const std::string& data) {
    beast::error_code ec;
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  /// Reads and decodes one envelope, as the client does.
  bool Read() {
    beast::error_code ec;
    buf_.consume(buf_.size());
    ws_.read(buf_, ec);
    v1::Envelope e;
    return !ec && e.ParseFromString(beast::buffers_to_string(buf_.data()));
  }
  /// Writes n copies of data and reads n envelopes at the same time, with
  /// Beast's asynchronous operations on this thread.
  bool Window(const std::string& data, int n) {
    int to_write = n, to_read = n;
    bool failed = false;
    std::function<void()> write_next = [&] {
      if (to_write == 0 || failed) return;
      ws_.async_write(asio::buffer(data), [&](beast::error_code ec, size_t) {
        if (ec) failed = true;
        --to_write;
        write_next();
      });
    };
    std::function<void()> read_next = [&] {
      if (to_read == 0 || failed) return;
      ws_.async_read(buf_, [&](beast::error_code ec, size_t) {
        v1::Envelope e;
        if (ec || !e.ParseFromString(beast::buffers_to_string(buf_.data()))) failed = true;
        buf_.consume(buf_.size());
        --to_read;
        read_next();
      });
    };
    write_next();
    read_next();
    io_.restart();
    io_.run();
    return !failed;
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  bool ok_ = false;
};


void BM_ClientRoundTrip(benchmark::State& state) {
  Agent agent;
  if (!agent.ok()) return state.SkipWithError("client did not connect");
  const v1::Envelope env = Candidate("client");
  uint64_t n = agent.got();
  for (auto _ : state) {
    if (!agent.Send(env) || !agent.WaitFor(++n)) return state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state) {
  Bare bare;
  if (!bare.ok()) return state.SkipWithError("bare client did not connect");
  const std::string data = Candidate("bare").SerializeAsString();
  for (auto _ : state) {
    if (!bare.Write(data) || !bare.Read()) return state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClientInFlight(benchmark::State& state) {
  Agent agent;
  if (!agent.ok()) return state.SkipWithError("client did not connect");
  const v1::Envelope env = Candidate("client");
  uint64_t n = agent.got();
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i)
      if (!agent.Send(env)) return state.SkipWithError("send queue full");
    n += kWindow;
    if (!agent.WaitFor(n)) return state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
}

void BM_BareInFlight(benchmark::State& state) {
  Bare bare;
  if (!bare.ok()) return state.SkipWithError("bare client did not connect");
  const std::string data = Candidate("bare").SerializeAsString();
  for (auto _ : state) {
    if (!bare.Window(data, kWindow)) return state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
}

BENCHMARK(BM_ClientRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientInFlight)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareInFlight)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quenlor::benchsupport::RunBenchmarks(argc, argv, [](const quenlor::benchsupport::Timings& t) {
    const double client_rtt = 1e6 / t.ItemsPerSecond("BM_ClientRoundTrip"),
                 bare_rtt = 1e6 / t.ItemsPerSecond("BM_BareRoundTrip");
    const double client_rate = t.ItemsPerSecond("BM_ClientInFlight"), bare_rate = t.ItemsPerSecond("BM_BareInFlight");
    if (t.ItemsPerSecond("BM_ClientRoundTrip") > 0 && t.ItemsPerSecond("BM_BareRoundTrip") > 0)
      std::printf("relayed round trip, one in flight: client %.1f us, bare Beast client %.1f us, ratio %.2f\n",
                  client_rtt, bare_rtt, client_rtt / bare_rtt);
    if (client_rate > 0 && bare_rate > 0)
      std::printf("relayed envelopes, %d in flight: client %.0f/s, bare Beast client %.0f/s, ratio %.2f\n", kWindow,
                  client_rate, bare_rate, client_rate / bare_rate);
  });
}
