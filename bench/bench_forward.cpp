// TCP forwards: 64 MiB through a "fwd-" channel of the local client socket to
// a loopback server, in both directions (client to server, and server to
// client), beside a direct loopback TCP connection moving the same bytes in
// the same run. The ratios (forward throughput over direct) are printed at
// the end; the target is at least 0.5.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "agent/internal/forward/forward.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "bench/local_agent.h"
#include "bench/timings.h"
#include "quenlor/v1/forward.pb.h"

namespace {

using namespace quenlor;
using namespace std::chrono_literals;

constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 1u << 20;

/// A loopback server that, for every connection, either reads everything
/// and counts it ("sink"), or sends kTotal bytes and closes ("source").
class Server {
 public:
  explicit Server(bool source) : source_(source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::thread([this, c] { Serve(c); }).detach();
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  /// Bytes a sink has read, over all its connections.
  size_t received() const { return received_; }

 private:
  void Serve(int c) {
    static const std::string piece(kPiece, 'x');
    if (source_) {
      for (size_t sent = 0; sent < kTotal;) {
        ssize_t n = ::send(c, piece.data(), std::min(kPiece, kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    } else {
      char buf[1 << 16];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) received_ += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    char b;
    while (::recv(c, &b, 1, 0) > 0) {
    }
    ::close(c);
  }
  bool source_;
  std::atomic<size_t> received_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

/// A local socket server whose "fwd-" channels go to the forwarder.
class Agent {
 public:
  Agent() { cfg_.Enabled = true; }
  /// An accepted forward to port, or nullptr.
  std::shared_ptr<localclient::Channel> Open(uint16_t port) {
    localclient::Client* client = server_.client();
    if (!client) return nullptr;
    auto ch = client->Open("fwd-" + std::to_string(next_++));
    if (!ch) return nullptr;
    v1::ForwardOpen o;
    o.set_port(port);
    if (!(*ch)->Send(o.SerializeAsString())) return nullptr;
    auto answer = (*ch)->Msgs.RecvFor(10s);
    if (!answer || !answer->empty()) return nullptr;
    return *ch;
  }

 private:
  forward::Config cfg_;
  benchsupport::LocalAgent server_{"fwd", [this](peer::DataChannelPtr ch, const base::Logger& quiet) {
                                     if (ch->Label().starts_with("fwd-")) return forward::Serve(std::move(ch), cfg_, quiet);
                                     (void)ch->Close();
                                   }};
  int next_ = 0;
};

Agent& TheAgent() {
  static Agent a;
  return a;
}
Server& Sink() {
  static Server s(false);
  return s;
}
Server& Source() {
  static Server s(true);
  return s;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Record(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal)); }

void BM_ForwardUpload(benchmark::State& state) {
  static const std::string piece(kPiece, 'u');
  for (auto _ : state) {
    const size_t before = Sink().received();
    auto ch = TheAgent().Open(Sink().port());
    if (!ch) {
      state.SkipWithError("forward not accepted");
      break;
    }
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      if (!ch->Send(piece)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    while (Sink().received() - before < kTotal) std::this_thread::yield();
    ch->Close();
  }
  Record(state);
}

void BM_DirectUpload(benchmark::State& state) {
  static const std::string piece(kPiece, 'u');
  for (auto _ : state) {
    const size_t before = Sink().received();
    int fd = Dial(Sink().port());
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(fd, piece.data(), kPiece, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    while (Sink().received() - before < kTotal) std::this_thread::yield();
    ::close(fd);
  }
  Record(state);
}

void BM_ForwardDownload(benchmark::State& state) {
  for (auto _ : state) {
    auto ch = TheAgent().Open(Source().port());
    if (!ch) {
      state.SkipWithError("forward not accepted");
      break;
    }
    size_t got = 0;
    while (got < kTotal) {
      auto m = ch->Msgs.RecvFor(30s);
      if (!m) break;
      got += m->size();
    }
    ch->Close();
    if (got != kTotal) {
      state.SkipWithError("download incomplete");
      break;
    }
  }
  Record(state);
}

void BM_DirectDownload(benchmark::State& state) {
  for (auto _ : state) {
    int fd = Dial(Source().port());
    char buf[1 << 16];
    size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
    ::close(fd);
    if (got != kTotal) {
      state.SkipWithError("download incomplete");
      break;
    }
  }
  Record(state);
}

BENCHMARK(BM_ForwardUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ForwardDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void PrintRatios(const benchsupport::Timings& t) {
  auto ratio = [&](const char* name, const char* fwd, const char* direct) {
    if (t.Seconds(fwd) > 0 && t.Seconds(direct) > 0)
      std::printf("%s: %.2f of the direct connection's throughput (target at least 0.5)\n", name,
                  t.Seconds(direct) / t.Seconds(fwd));
  };
  ratio("forward upload", "BM_ForwardUpload", "BM_DirectUpload");
  ratio("forward download", "BM_ForwardDownload", "BM_DirectDownload");
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
