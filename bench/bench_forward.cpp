// TCP forwards: 64 MiB through a "fwd-" channel of the local client socket to
// a loopback server, in both directions (client to server, and server to
// client), beside a direct loopback TCP connection moving the same bytes in
// the same run. The ratios (forward throughput over direct) are printed at
// the end; the target is at least 0.8. And the same transfers through a
// "fwd-" channel of a peer session over loopback (two WebRTC connections of
// this process, a phone's and the agent's, whose channels go to the same
// forwarder), with their ratio to the local socket's forward.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/forward/forward.h"
#include "agent/internal/localclient/localclient.h"
#include "agent/internal/peer/local/local.h"
#include "agent/internal/peer/rtc/rtc.h"
#include "bench/local_agent.h"
#include "bench/timings.h"
#include "pkg/wire/writer.h"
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
  /// Waits until a sink has read n bytes in all; false when it did not
  /// within the wait. The waiter sleeps, so that it takes no processor from
  /// the transfer it waits for.
  bool WaitReceived(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    want_ = n;
    bool ok = cv_.wait_for(lk, wait, [&] { return received_ >= n; });
    want_ = SIZE_MAX;
    return ok;
  }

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
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
        if (received_ += static_cast<size_t>(n); received_ >= want_) {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        }
      }
    }
    ::shutdown(c, SHUT_WR);
    char b;
    while (::recv(c, &b, 1, 0) > 0) {
    }
    ::close(c);
  }
  bool source_;
  std::atomic<size_t> received_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<size_t> want_{SIZE_MAX};  // what a waiter waits for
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

/// What a phone's "fwd-" channel brought: the first message (the answer to
/// the open) and the count of the bytes after it.
class Inbox {
 public:
  /// Takes over the channel's message callback, which holds the inbox.
  static std::shared_ptr<Inbox> Of(const std::shared_ptr<rtc::DataChannel>& ch) {
    auto in = std::make_shared<Inbox>();
    ch->OnMessage([in](std::string_view m) {
      {
        std::lock_guard lk(in->mu_);
        if (!in->first_) {
          in->first_ = std::string(m);
        } else {
          in->bytes_ += m.size();
        }
      }
      in->cv_.notify_all();
    });
    return in;
  }
  std::optional<std::string> First(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return first_.has_value(); })) return std::nullopt;
    return first_;
  }
  /// Waits until n bytes came after the first message.
  bool WaitBytes(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return bytes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> first_;
  size_t bytes_ = 0;
};

/// A phone and the agent in this process, two peer connections over
/// loopback; the agent's "fwd-" channels go to the forwarder, as the
/// daemon's router hands them over.
class PeerAgent {
 public:
  struct Forward {
    std::shared_ptr<rtc::DataChannel> ch;
    std::shared_ptr<Inbox> in;
  };

  PeerAgent() {
    cfg_.Enabled = true;
    ok_ = Connect();
  }
  ~PeerAgent() {
    if (phone_) phone_->Close();
    if (agent_) agent_->Close();
  }

  /// An accepted forward to port, or nullopt.
  std::optional<Forward> Open(uint16_t port) {
    if (!ok_) return std::nullopt;
    auto ch = phone_->CreateDataChannel("fwd-" + std::to_string(next_++));
    if (!ch || !WaitOpen(*ch)) return std::nullopt;
    Forward f{*ch, Inbox::Of(*ch)};
    v1::ForwardOpen o;
    o.set_port(port);
    if (!f.ch->Send(o.SerializeAsString())) return std::nullopt;
    auto answer = f.in->First(10s);
    if (!answer || !answer->empty()) return std::nullopt;
    return f;
  }

 private:
  static bool WaitOpen(const std::shared_ptr<rtc::DataChannel>& ch) {
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto open = std::make_shared<bool>(false);
    ch->OnOpen([mu, cv, open] {
      std::lock_guard lk(*mu);
      *open = true;
      cv->notify_all();
    });
    std::unique_lock lk(*mu);
    return cv->wait_for(lk, 20s, [&] { return *open; });
  }

  bool Connect() {
    rtc::Config cfg;
    cfg.local_addresses = {"127.0.0.1"};
    cfg.log = quiet_;
    auto pa = rtc::NewPeerConnection(cfg);
    auto pb = rtc::NewPeerConnection(cfg);
    if (!pa || !pb) return false;
    phone_ = *pa;
    agent_ = *pb;
    std::weak_ptr<rtc::PeerConnection> wa = phone_, wb = agent_;
    phone_->OnIceCandidate([wb](const rtc::Candidate& c) {
      if (auto p = wb.lock()) (void)p->AddIceCandidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
    });
    agent_->OnIceCandidate([wa](const rtc::Candidate& c) {
      if (auto p = wa.lock()) (void)p->AddIceCandidate(c.candidate, c.sdp_mid, c.sdp_mline_index);
    });
    agent_->OnDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
      if (ch->Label().starts_with("fwd-")) return forward::Serve(std::move(ch), cfg_, quiet_);
    });
    // The session's first channel, made before the offer.
    auto first = phone_->CreateDataChannel("ctl");
    if (!first) return false;
    auto offer = phone_->CreateOffer();
    if (!offer || !phone_->SetLocalDescription(rtc::SdpType::Offer, *offer) ||
        !agent_->SetRemoteDescription(rtc::SdpType::Offer, *offer))
      return false;
    auto answer = agent_->CreateAnswer();
    if (!answer || !agent_->SetLocalDescription(rtc::SdpType::Answer, *answer) ||
        !phone_->SetRemoteDescription(rtc::SdpType::Answer, *answer))
      return false;
    return WaitOpen(*first);
  }

  forward::Config cfg_;
  base::Logger quiet_{std::make_shared<base::TextHandler>(2, static_cast<base::Level>(1000))};
  std::shared_ptr<rtc::PeerConnection> phone_, agent_;
  bool ok_ = false;
  int next_ = 0;
};

Agent& TheAgent() {
  static Agent a;
  return a;
}
// Kept to the end of the process: its connections are never torn down
// while the program's statics go.
PeerAgent& ThePeerAgent() {
  static PeerAgent* a = new PeerAgent;
  return *a;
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

/// The processor time of the whole process so far (every task on the way:
/// the client's, the agent's and the server's), which the load of the
/// machine sways far less than the elapsed time.
double ProcessCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// Throughput, and the process's processor time per transfer since start
/// (in milliseconds).
void Record(benchmark::State& state, double cpu_start) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (state.iterations() > 0)
    state.counters["cpu_ms"] = (ProcessCPUSeconds() - cpu_start) * 1e3 / static_cast<double>(state.iterations());
}

// One transfer of kTotal bytes each; an error sentence, or nullptr.

const char* ForwardUploadOnce() {
  static const std::string piece(kPiece, 'u');
  const size_t before = Sink().received();
  auto ch = TheAgent().Open(Sink().port());
  if (!ch) return "forward not accepted";
  for (size_t sent = 0; sent < kTotal; sent += kPiece)
    if (!ch->Send(piece)) return "send failed";
  if (!Sink().WaitReceived(before + kTotal, 60s)) return "upload incomplete";
  ch->Close();
  return nullptr;
}

const char* DirectUploadOnce() {
  static const std::string piece(kPiece, 'u');
  const size_t before = Sink().received();
  int fd = Dial(Sink().port());
  for (size_t sent = 0; sent < kTotal;) {
    ssize_t n = ::send(fd, piece.data(), kPiece, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::close(fd);
  return Sink().WaitReceived(before + kTotal, 60s) ? nullptr : "upload incomplete";
}

const char* ForwardDownloadOnce() {
  auto ch = TheAgent().Open(Source().port());
  if (!ch) return "forward not accepted";
  size_t got = 0;
  while (got < kTotal) {
    auto m = ch->Msgs.RecvFor(30s);
    if (!m) break;
    got += m->size();
  }
  ch->Close();
  return got == kTotal ? nullptr : "download incomplete";
}

const char* DirectDownloadOnce() {
  int fd = Dial(Source().port());
  char buf[1 << 16];
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  return got == kTotal ? nullptr : "download incomplete";
}

void Transfers(benchmark::State& state, const char* (*once)()) {
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    if (const char* err = once()) {
      state.SkipWithError(err);
      break;
    }
  }
  Record(state, cpu_start);
}

void BM_ForwardUpload(benchmark::State& state) { Transfers(state, ForwardUploadOnce); }
void BM_DirectUpload(benchmark::State& state) { Transfers(state, DirectUploadOnce); }
void BM_ForwardDownload(benchmark::State& state) { Transfers(state, ForwardDownloadOnce); }
void BM_DirectDownload(benchmark::State& state) { Transfers(state, DirectDownloadOnce); }

/// The forward and the direct connection in turns, a transfer of each per
/// iteration, so that both meet the same moments of a shared machine (whose
/// loopback speed swings by half between one second and the next); the
/// median of the pairs' ratios.
double g_paired_upload = 0, g_paired_download = 0;
void Paired(benchmark::State& state, const char* (*forward)(), const char* (*direct)(), double* median) {
  std::vector<double> ratios;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const char* err = forward();
    auto t1 = std::chrono::steady_clock::now();
    if (!err) err = direct();
    auto t2 = std::chrono::steady_clock::now();
    if (err) {
      state.SkipWithError(err);
      return;
    }
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) *median = ratios[ratios.size() / 2];
  state.counters["ratio_median"] = *median;
}
void BM_PairedUpload(benchmark::State& state) {
  Paired(state, ForwardUploadOnce, DirectUploadOnce, &g_paired_upload);
}
void BM_PairedDownload(benchmark::State& state) {
  Paired(state, ForwardDownloadOnce, DirectDownloadOnce, &g_paired_download);
}

/// The local socket's own share of a forward: the same bytes through a bare
/// Unix socket pair in frames of a channel message's size, read as the agent
/// reads its connection. A forward moves every byte over such a socket and
/// over a loopback TCP connection, so the two in a row bound what it can do.
void BM_PlainSocketPairFrames(benchmark::State& state) {
  static const std::string frame(16u << 10, 'p');
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    size_t got = 0;
    std::thread reader([&] {
      std::string buf(64u << 10, '\0');
      for (ssize_t n; got < kTotal && (n = ::recv(sv[1], buf.data(), buf.size(), 0)) > 0;)
        got += static_cast<size_t>(n);
    });
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(sv[0], frame.data(), frame.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    reader.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (got != kTotal) {
      state.SkipWithError("socket pair transfer incomplete");
      break;
    }
  }
  Record(state, cpu_start);
}

void BM_PeerForwardUpload(benchmark::State& state) {
  static const std::string piece(kPiece, 'u');
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    const size_t before = Sink().received();
    auto f = ThePeerAgent().Open(Sink().port());
    if (!f) {
      state.SkipWithError("forward not accepted");
      break;
    }
    // As a phone keeps its channel busy: up to a few megabytes in flight.
    auto writer = wire::NewWriterWatermarks(f->ch, 1u << 20, 4u << 20);
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      if (!writer->Write(piece).ok()) {
        state.SkipWithError("send failed");
        break;
      }
    }
    if (!Sink().WaitReceived(before + kTotal, 60s)) {
      state.SkipWithError("upload incomplete");
      break;
    }
    writer->Close();
    (void)f->ch->Close();
  }
  Record(state, cpu_start);
}

void BM_PeerForwardDownload(benchmark::State& state) {
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    auto f = ThePeerAgent().Open(Source().port());
    if (!f) {
      state.SkipWithError("forward not accepted");
      break;
    }
    const bool all = f->in->WaitBytes(kTotal, 60s);
    (void)f->ch->Close();
    if (!all) {
      state.SkipWithError("download incomplete");
      break;
    }
  }
  Record(state, cpu_start);
}

BENCHMARK(BM_ForwardUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ForwardDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainSocketPairFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PairedUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_PairedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_PeerForwardUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PeerForwardDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void PrintRatios(const benchsupport::Timings& t) {
  auto ratio = [&](const char* name, const char* fwd, const char* direct) {
    if (t.Seconds(fwd) > 0 && t.Seconds(direct) > 0)
      std::printf("%s: %.2f of the direct connection's throughput (target at least 0.8)\n", name,
                  t.Seconds(direct) / t.Seconds(fwd));
  };
  ratio("forward upload", "BM_ForwardUpload", "BM_DirectUpload");
  ratio("forward download", "BM_ForwardDownload", "BM_DirectDownload");
  auto paired = [&](const char* name, const char* bench, double median) {
    if (t.Seconds(bench) > 0)
      std::printf("%s, in turns with the direct connection: %.2f of its throughput, the median of 15 pairs "
                  "(target at least 0.8)\n",
                  name, median);
  };
  paired("forward upload", "BM_PairedUpload", g_paired_upload);
  paired("forward download", "BM_PairedDownload", g_paired_download);
  if (double pair = t.Seconds("BM_PlainSocketPairFrames"); pair > 0) {
    // The bound when the two legs run one after the other, as they do
    // where the machine has no idle processor to put them side by side.
    for (const char* direct : {"BM_DirectUpload", "BM_DirectDownload"})
      if (double d = t.Seconds(direct); d > 0)
        std::printf("%s: a Unix socket pair and the direct connection in a row give %.2f of it\n", direct,
                    d / (d + pair));
  }
  auto peer = [&](const char* name, const char* over_peer, const char* local) {
    if (t.Seconds(over_peer) > 0 && t.Seconds(local) > 0)
      std::printf("%s over a peer session: %.2f of the local socket forward's throughput\n", name,
                  t.Seconds(local) / t.Seconds(over_peer));
  };
  peer("forward upload", "BM_PeerForwardUpload", "BM_ForwardUpload");
  peer("forward download", "BM_PeerForwardDownload", "BM_ForwardDownload");
}

}  // namespace

int main(int argc, char** argv) { return quenlor::benchsupport::RunBenchmarks(argc, argv, PrintRatios); }
