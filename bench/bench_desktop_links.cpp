// The page's links, measured in the running desktop application under a
// private Xvfb display and session bus, driven by scripts in its page through
// the bridge, with the real agent that the application supervises:
//  - relay throughput between the page and the agent, on a "fwd-" channel of
//    the agent: the page writes frames of 64 KiB and of 16 MiB with
//    local_send, which the agent carries to a loopback sink; and the agent
//    brings a loopback source's stream to the page on onFrame (in the frames
//    the agent's forward makes); each beside socat moving the same frames
//    over the same agent socket to the same servers, in the same run
//    (target: at least 0.5x);
//  - the round trip of a ping on the "ctl" channel from the page, median and
//    99th percentile (target: under 2 ms), beside the same ping from a plain
//    client of the agent socket;
//  - a TCP forward of the page (tcp_listen, the page sending every data
//    event back with tcp_send) carrying a loopback peer's bytes back to it,
//    beside socat echoing the same bytes through a pipe (target: at least
//    0.8x); and the resident memory of the application (and of its WebKit
//    children) sampled while a fast peer writes to a page that takes its
//    events slowly (target: flat).
// The application runs on the main thread; the benchmarks run on a thread of
// their own and wait for the page's answers.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/timings.h"
#include "bench/tree_rss.h"
#include "desktop/cmd/quenlor/app.h"
#include "desktop/local_client/local_client.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/forward.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace {

using namespace quenlor;
namespace shell = quenlor::desktop::shell;
namespace lc = quenlor::desktop::local_client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1u << 20;
/// Bytes per relay iteration, whatever the frame size.
constexpr size_t kRelayBytes = 64 * kMiB;
/// Bytes per TCP forward iteration.
constexpr size_t kForwardBytes = 64 * kMiB;
constexpr int kPings = 2000;

shell::Shell* g_sh = nullptr;
std::string g_config_dir, g_agent_log;

/// Fails the benchmark with the reason and the end of the agent's log.
void Fail(benchmark::State& state, const std::string& why) {
  std::string log = base::ReadFile(g_agent_log).value_or("");
  if (log.size() > 4000) log.erase(0, log.size() - 4000);
  std::fprintf(stderr, "%s\nthe end of the agent's log:\n%s\n", why.c_str(), log.c_str());
  state.SkipWithError(why.c_str());
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// Runs the body of an async function in the main window's page and waits for
/// its awaited result.
base::Result<nlohmann::json> Page(const std::string& body, std::chrono::seconds limit = 300s) {
  auto done = std::make_shared<std::promise<base::Result<nlohmann::json>>>();
  auto got = done->get_future();
  g_sh->CallPageFunction("main", body, [done](base::Result<nlohmann::json> r) { done->set_value(std::move(r)); });
  if (got.wait_for(limit) != std::future_status::ready) return base::Fail("the page did not answer in time");
  return got.get();
}

// The page's side of the local link: frames built and read in script, one
// handler per channel, opens waiting for their acknowledgement.
const char* const kLinkLibrary = R"JS(
if (window.__links) return true;
const Q = window.__QUENLOR__;
const L = { handlers: new Map(), acks: new Map(), next: 1, closed: null };
L.varint = (n) => { const o = []; while (n >= 0x80) { o.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); } o.push(n); return o; };
L.frame = (kind, ch, payload) => {
  const n = payload ? payload.byteLength : 0;
  const f = new Uint8Array(9 + n);
  const v = new DataView(f.buffer);
  v.setUint32(0, n + 5); f[4] = kind; v.setUint32(5, ch);
  if (n) f.set(payload, 9);
  return f;
};
L.send = (f) => Q.invokeBytes('local_send', f);
const onFrame = Q.channel((buf) => {
  const v = new DataView(buf);
  const kind = v.getUint8(4), ch = v.getUint32(5);
  if (kind === 2 && L.acks.has(ch)) { const a = L.acks.get(ch); L.acks.delete(ch); a(); return; }
  const h = L.handlers.get(ch);
  if (h) h(kind, buf);
});
const onClose = Q.channel((m) => { L.closed = m; });
L.welcome = await Q.invoke('local_connect', { onFrame, onClose });
L.open = async (label, handler) => {
  const ch = L.next; L.next += 2;
  L.handlers.set(ch, handler);
  const acked = new Promise((res) => L.acks.set(ch, res));
  await L.send(L.frame(2, ch, new TextEncoder().encode(label)));
  await acked;
  return ch;
};
window.__links = L;
return true;
)JS";

bool ConnectPage() {
  const auto deadline = Clock::now() + 120s;
  for (;;) {
    auto r = Page(kLinkLibrary, 30s);
    if (r && *r == true) return true;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the page never linked to the agent: %s\n", r ? r->dump().c_str() : r.error().message().c_str());
      return false;
    }
    // The agent is still starting: try again after a moment.
    std::this_thread::sleep_for(200ms);
  }
}

// ---- relay through the agent ---------------------------------------------------------

std::map<std::string, double> g_mib_s;  // by figure name

bool WriteFull(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t k = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (k < 0 && errno == ENOTSOCK) k = ::write(fd, s.data(), s.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    s.remove_prefix(static_cast<size_t>(k));
  }
  return true;
}

/// A loopback TCP server that runs the handler on a thread of its own for
/// every connection, until it goes.
class Server {
 public:
  explicit Server(std::function<void(int)> handler) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this, handler = std::move(handler)] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        threads_.emplace_back([handler, c] { handler(c); });
      }
    });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accepter_;
};

// Loopback servers that the agent's forwards reach: a sink that counts what
// it reads, and a source that sends kRelayBytes once it has read a byte.
std::mutex g_sink_mu;
std::condition_variable g_sink_cv;
size_t g_sunk = 0;

void Sink(int fd) {
  std::vector<char> buf(1 << 18);
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
    std::lock_guard lk(g_sink_mu);
    g_sunk += static_cast<size_t>(n);
    g_sink_cv.notify_all();
  }
}

void Source(int fd) {
  char go;
  if (::recv(fd, &go, 1, 0) != 1) return;
  const std::string chunk(64 * 1024, 's');
  for (size_t sent = 0; sent < kRelayBytes; sent += chunk.size()) {
    if (!WriteFull(fd, chunk)) return;
  }
  // Open until the client goes, so that the end of the stream does not race the bytes.
  while (::recv(fd, &go, 1, 0) > 0) {
  }
}

void ResetSink() {
  std::lock_guard lk(g_sink_mu);
  g_sunk = 0;
}

bool WaitSunk(size_t total) {
  std::unique_lock lk(g_sink_mu);
  return g_sink_cv.wait_for(lk, 300s, [total] { return g_sunk >= total; });
}

// Opens a "fwd-" channel to the port and waits for the forward's acceptance;
// what comes on it after that is counted in window.__fwd.got.
std::string OpenForwardScript(uint16_t port) {
  return "const L = window.__links; const port = " + std::to_string(port) + R"JS(;
if (window.__fwd) { window.__links.handlers.delete(window.__fwd.ch); await L.send(L.frame(4, window.__fwd.ch)); }
const F = { got: 0, closed: false, first: true };
let accepted, refused;
const ready = new Promise((res, rej) => { accepted = res; refused = rej; });
F.ch = await L.open('fwd-bench', (kind, buf) => {
  const n = buf.byteLength - 9;
  if (kind === 4) { F.closed = true; refused('closed'); if (F.done) F.done(); return; }
  if (kind !== 3) return;
  if (F.first) { F.first = false; if (n === 0) accepted(); else refused('refused'); return; }
  F.got += n;
  if (F.done && F.got >= F.want) F.done();
});
window.__fwd = F;
await L.send(L.frame(3, F.ch, new Uint8Array([8, ...L.varint(port)])));
await ready;
return true;
)JS";
}

// The page writes frames of `frame` bytes (header included) until `total`
// payload bytes went, with at most 16 MiB of sends unanswered.
std::string UploadScript(size_t frame, size_t total) {
  return "const L = window.__links; const F = window.__fwd; const size = " + std::to_string(frame - lc::kHeaderSize) +
         "; const total = " + std::to_string(total) + R"JS(;
const payload = new Uint8Array(size);
for (let i = 0; i < size; i += 512) payload[i] = i >> 9;
const f = L.frame(3, F.ch, payload);
const limit = 16 * 1048576;
let sent = 0, inflight = 0;
const pending = [];
while (sent < total) {
  while (pending.length && inflight + f.byteLength > limit) await pending.shift();
  inflight += f.byteLength;
  pending.push(L.send(f).then(() => { inflight -= f.byteLength; }));
  sent += size;
}
await Promise.all(pending);
return F.closed ? 'closed' : true;
)JS";
}

// The page asks the source for its bytes and counts them: the milliseconds
// from the ask to the last byte.
std::string DownloadScript(size_t total) {
  return "const L = window.__links; const F = window.__fwd; const total = " + std::to_string(total) + R"JS(;
F.want = total;
const all = new Promise((res) => { F.done = res; });
const t0 = performance.now();
await L.send(L.frame(3, F.ch, new Uint8Array([103])));
await all;
return F.closed && F.got < total ? 'closed after ' + F.got : performance.now() - t0;
)JS";
}

uint16_t g_sink_port = 0, g_source_port = 0;

size_t RelayTotal(size_t frame) {
  const size_t payload = frame - lc::kHeaderSize;
  return (kRelayBytes / payload + 1) * payload;
}

void BM_PageToAgent(benchmark::State& state) {
  const size_t frame = static_cast<size_t>(state.range(0));
  const size_t total = RelayTotal(frame);
  double best = 0;
  for (auto _ : state) {
    auto opened = Page(OpenForwardScript(g_sink_port));
    if (!opened || *opened != true) return Fail(state, opened ? opened->dump() : opened.error().message());
    ResetSink();
    const auto t0 = Clock::now();
    auto r = Page(UploadScript(frame, total));
    if (!r || *r != true) return Fail(state, r ? r->dump() : r.error().message());
    if (!WaitSunk(total)) return Fail(state, "the sink never got every byte");
    const double secs = Secs(Clock::now() - t0);
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(total) / kMiB / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  g_mib_s["page up " + std::to_string(frame)] = best;
  state.counters["best_MiB_s"] = best;
}

void BM_AgentToPage(benchmark::State& state) {
  double best = 0;
  for (auto _ : state) {
    auto opened = Page(OpenForwardScript(g_source_port));
    if (!opened || *opened != true) return Fail(state, opened ? opened->dump() : opened.error().message());
    auto r = Page(DownloadScript(kRelayBytes));
    if (!r || !r->is_number()) return Fail(state, r ? r->dump() : r.error().message());
    const double secs = r->get<double>() / 1000.0;
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(kRelayBytes) / kMiB / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayBytes));
  g_mib_s["page down"] = best;
  state.counters["best_MiB_s"] = best;
}

/// The next whole frame from fd (header included); empty at the end.
std::string NextFrame(int fd) {
  char head[4];
  if (!base::ReadFull(fd, head, 4)) return {};
  auto b = [&head](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  const uint32_t len = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  std::string f(len + 4, '\0');
  std::memcpy(f.data(), head, 4);
  if (!base::ReadFull(fd, f.data() + 4, len)) return {};
  return f;
}

uint8_t KindOf(const std::string& f) { return static_cast<uint8_t>(f[4]); }

// socat between pipes of ours and the agent's socket, past the hello, the
// open of a forward to the port and its acceptance.
struct SocatClient {
  std::optional<base::Process> p;
  int in = -1, out = -1;

  base::Status Start(uint16_t port) {
    auto token = lc::ReadClientToken(g_config_dir);
    if (!token) return base::Fail(token.error());
    base::Command cmd;
    cmd.program = "socat";
    cmd.args = {"-b", "1048576", "STDIO", "UNIX-CONNECT:" + lc::SocketPath(g_config_dir)};
    cmd.in = base::Stdio::Pipe();
    cmd.out = base::Stdio::Pipe();
    auto started = base::Process::Start(cmd);
    if (!started) return base::Fail(started.error());
    p = std::move(*started);
    in = p->fd(base::Process::Stream::kIn);
    out = p->fd(base::Process::Stream::kOut);
    v1::ForwardOpen open;
    open.set_port(port);
    WriteFull(in, lc::EncodeFrame(lc::kHello, 0, lc::HelloPayload(*token)) + lc::EncodeFrame(2, 1, "fwd-anchor") +
                      lc::EncodeFrame(3, 1, open.SerializeAsString()));
    // The welcome, the acknowledgement, then the forward's empty acceptance.
    for (std::string f; !(f = NextFrame(out)).empty();) {
      if (KindOf(f) == 3) {
        if (f.size() == lc::kHeaderSize) return base::Ok();
        break;
      }
    }
    return base::Fail("the agent refused socat's forward");
  }
  ~SocatClient() {
    if (p) p->Terminate(5s);
  }
};

void BM_SocatToAgent(benchmark::State& state) {
  const size_t frame = static_cast<size_t>(state.range(0));
  const size_t total = RelayTotal(frame);
  const std::string data = lc::EncodeFrame(3, 1, std::string(frame - lc::kHeaderSize, 'x'));
  double best = 0;
  for (auto _ : state) {
    SocatClient c;
    if (auto st = c.Start(g_sink_port); !st) return Fail(state, st.error().message());
    ResetSink();
    const auto t0 = Clock::now();
    for (size_t sent = 0; sent < total; sent += frame - lc::kHeaderSize) {
      if (!WriteFull(c.in, data)) return Fail(state, "socat stopped taking bytes");
    }
    if (!WaitSunk(total)) return Fail(state, "the sink never got every byte");
    const double secs = Secs(Clock::now() - t0);
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(total) / kMiB / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  g_mib_s["socat up " + std::to_string(frame)] = best;
  state.counters["best_MiB_s"] = best;
}

void BM_AgentToSocat(benchmark::State& state) {
  double best = 0;
  for (auto _ : state) {
    SocatClient c;
    if (auto st = c.Start(g_source_port); !st) return Fail(state, st.error().message());
    const auto t0 = Clock::now();
    WriteFull(c.in, lc::EncodeFrame(3, 1, "g"));
    size_t got = 0;
    while (got < kRelayBytes) {
      std::string f = NextFrame(c.out);
      if (f.empty()) break;
      if (KindOf(f) == 3) got += f.size() - lc::kHeaderSize;
    }
    const double secs = Secs(Clock::now() - t0);
    if (got < kRelayBytes) return Fail(state, "socat's stream ended early");
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(kRelayBytes) / kMiB / secs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayBytes));
  g_mib_s["socat down"] = best;
  state.counters["best_MiB_s"] = best;
}

// ---- ping on "ctl" ----------------------------------------------------------------

std::map<std::string, std::pair<double, double>> g_ping_ms;  // p50, p99
/// The page's clock ticks in whole milliseconds: the mean over a run of
/// pings is the finer figure.
double g_page_ping_mean_ms = 0;

std::pair<double, double> Percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.99)};
}

std::string PingScript(int n) {
  return "const n = " + std::to_string(n) + R"JS(;
const L = window.__links;
if (!L.ctl) {
  L.waiters = new Map(); L.reqId = 1;
  L.ctl = await L.open('ctl', (kind, buf) => {
    if (kind !== 3) return;
    const u = new Uint8Array(buf, 9);
    if (u[0] !== 8) return;
    let id = 0, s = 1, i = 1;
    for (;;) { const b = u[i++]; id += (b & 0x7f) * s; s *= 128; if (!(b & 0x80)) break; }
    const w = L.waiters.get(id);
    if (w) { L.waiters.delete(id); w(); }
  });
}
const times = [];
const start = performance.now();
for (let k = 0; k < n; k++) {
  const id = L.reqId++;
  const answered = new Promise((res) => L.waiters.set(id, res));
  const t0 = performance.now();
  const sent = L.send(L.frame(3, L.ctl, new Uint8Array([8, ...L.varint(id), 0xa2, 0x04, 0x00])));
  await answered;
  times.push(performance.now() - t0);
  await sent;
}
return { times, total: performance.now() - start };
)JS";
}

void BM_PagePing(benchmark::State& state) {
  std::vector<double> all;
  for (auto _ : state) {
    auto r = Page(PingScript(kPings));
    if (!r || !r->contains("times")) return Fail(state, r ? r->dump() : r.error().message());
    for (const auto& t : (*r)["times"]) all.push_back(t.get<double>());
    const double mean_ms = (*r)["total"].get<double>() / kPings;
    g_page_ping_mean_ms = g_page_ping_mean_ms == 0 ? mean_ms : std::min(g_page_ping_mean_ms, mean_ms);
    state.SetIterationTime(mean_ms / 1000.0);
  }
  g_ping_ms["page"] = Percentiles(all);
  state.counters["p50_ms"] = g_ping_ms["page"].first;
  state.counters["p99_ms"] = g_ping_ms["page"].second;
}

// The same ping from a client of the socket that is nothing but the frames.
void BM_PlainClientPing(benchmark::State& state) {
  auto token = lc::ReadClientToken(g_config_dir);
  auto fd = token ? lc::Dial(lc::SocketPath(g_config_dir)) : base::Result<int>(base::Fail("no token"));
  if (!fd) {
    state.SkipWithError(fd.error().message().c_str());
    return;
  }
  (void)lc::WriteAll(*fd, lc::EncodeFrame(lc::kHello, 0, lc::HelloPayload(*token)) + lc::EncodeFrame(2, 1, "ctl"));
  lc::FrameReader reader(*fd);
  (void)reader.Next();  // welcome
  (void)reader.Next();  // acknowledgement
  std::vector<double> all;
  uint64_t id = 1;
  for (auto _ : state) {
    double sum = 0;
    for (int k = 0; k < kPings; ++k) {
      v1::CtlRequest ping;
      ping.set_req_id(id++);
      ping.mutable_ping();
      const auto t0 = Clock::now();
      (void)lc::WriteAll(*fd, lc::EncodeFrame(3, 1, ping.SerializeAsString()));
      for (;;) {
        auto f = reader.Next();
        if (!f) {
          state.SkipWithError(f.error().message().c_str());
          ::close(*fd);
          return;
        }
        v1::CtlResponse resp;
        if (KindOf(*f) == 3 && resp.ParseFromString(f->substr(lc::kHeaderSize)) && resp.req_id() == ping.req_id()) {
          break;
        }
      }
      const double ms = Secs(Clock::now() - t0) * 1000.0;
      all.push_back(ms);
      sum += ms;
    }
    state.SetIterationTime(sum / 1000.0 / kPings);
  }
  ::close(*fd);
  g_ping_ms["plain"] = Percentiles(all);
  state.counters["p50_ms"] = g_ping_ms["plain"].first;
  state.counters["p99_ms"] = g_ping_ms["plain"].second;
}

// ---- TCP forward -----------------------------------------------------------------

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// Writes total bytes to the port in 64 KiB writes and reads them back: the
/// seconds until the last byte came back, or a negative value.
double EchoThrough(uint16_t port, size_t total) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string chunk(64 * 1024, 'y');
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!WriteFull(fd, std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)))) return;
    }
  });
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  while (got < total) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double secs = Secs(Clock::now() - t0);
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return got == total ? secs : -1;
}

const char* const kEchoListen = R"JS(
const Q = window.__QUENLOR__;
window.__fwdErr = null;
const ch = Q.channel((m) => {
  if (new Uint8Array(m, 0, 1)[0] !== 2) return;
  Q.invokeBytes('tcp_send', m).catch((e) => { window.__fwdErr = String(e); });
});
return await Q.invoke('tcp_listen', { port: 0, onEvent: ch });
)JS";

double g_forward_mib_s = 0, g_socat_forward_mib_s = 0;

void BM_PageTcpForward(benchmark::State& state) {
  auto r = Page(kEchoListen);
  if (!r || !r->contains("port")) {
    state.SkipWithError((r ? r->dump() : r.error().message()).c_str());
    return;
  }
  const uint16_t port = (*r)["port"].get<uint16_t>();
  double best = 0;
  for (auto _ : state) {
    double secs = EchoThrough(port, kForwardBytes);
    if (secs <= 0) {
      auto err = Page("return window.__fwdErr;");
      state.SkipWithError(("the forward lost bytes: " + (err ? err->dump() : std::string())).c_str());
      break;
    }
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(kForwardBytes) / kMiB / secs);
  }
  (void)Page("await window.__QUENLOR__.invoke('tcp_unlisten', { server: " + std::to_string((*r)["server"].get<int>()) +
             " }); return true;");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kForwardBytes));
  g_forward_mib_s = best;
  state.counters["best_MiB_s"] = best;
}

// socat takes the connection and sends what it reads back through a pipe.
void BM_SocatTcpEcho(benchmark::State& state) {
  base::Command cmd;
  cmd.program = "socat";
  cmd.args = {"-d", "-d", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork", "PIPE"};
  cmd.err = base::Stdio::Pipe();
  auto p = base::Process::Start(cmd);
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return;
  }
  // "... N listening on AF=2 127.0.0.1:<port>"
  uint16_t port = 0;
  std::string seen;
  char c;
  const int err = p->fd(base::Process::Stream::kErr);
  while (port == 0 && ::read(err, &c, 1) == 1) {
    seen += c;
    if (c != '\n') continue;
    if (auto at = seen.find("listening on AF=2 127.0.0.1:"); at != std::string::npos) {
      port = static_cast<uint16_t>(std::atoi(seen.c_str() + at + std::strlen("listening on AF=2 127.0.0.1:")));
    }
    seen.clear();
  }
  // Its further notices go nowhere.
  std::thread drain([err] {
    char buf[4096];
    while (::read(err, buf, sizeof buf) > 0) {
    }
  });
  double best = 0;
  for (auto _ : state) {
    double secs = port ? EchoThrough(port, kForwardBytes) : -1;
    if (secs <= 0) {
      state.SkipWithError("socat lost bytes");
      break;
    }
    state.SetIterationTime(secs);
    best = std::max(best, static_cast<double>(kForwardBytes) / kMiB / secs);
  }
  p->Terminate(5s);
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kForwardBytes));
  g_socat_forward_mib_s = best;
  state.counters["best_MiB_s"] = best;
}

// ---- memory with a slow page ---------------------------------------------------------

struct MemoryFigures {
  double app_start = 0, app_max = 0, tree_start = 0, tree_max = 0, page_mib = 0, peer_mib = 0;
};
MemoryFigures g_memory;

long SelfRssKb() { return benchsupport::ProcessRssKb(::getpid()); }

// The page takes each data event in 2 ms of busy script; a peer writes for
// 8 s as fast as the forward lets it.
const char* const kSlowListen = R"JS(
const Q = window.__QUENLOR__;
window.__slowGot = 0;
const ch = Q.channel((m) => {
  const end = performance.now() + 2;
  while (performance.now() < end) {}
  window.__slowGot += m.byteLength - 5;
});
return await Q.invoke('tcp_listen', { port: 0, onEvent: ch });
)JS";

void BM_SlowPageMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Page(kSlowListen);
    if (!r || !r->contains("port")) {
      state.SkipWithError((r ? r->dump() : r.error().message()).c_str());
      return;
    }
    const uint16_t port = (*r)["port"].get<uint16_t>();
    MemoryFigures m;
    m.app_start = m.app_max = static_cast<double>(SelfRssKb()) / 1024.0;
    m.tree_start = m.tree_max = static_cast<double>(benchsupport::TreeRssKb(::getpid())) / 1024.0;
    int fd = ConnectLoopback(port);
    if (fd < 0) {
      state.SkipWithError("no connection to the forward");
      return;
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      const std::string chunk(64 * 1024, 'z');
      while (!stop.load()) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        written += static_cast<size_t>(n);
      }
    });
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 8s) {
      std::this_thread::sleep_for(100ms);  // the sampling period
      m.app_max = std::max(m.app_max, static_cast<double>(SelfRssKb()) / 1024.0);
      m.tree_max = std::max(m.tree_max, static_cast<double>(benchsupport::TreeRssKb(::getpid())) / 1024.0);
    }
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    state.SetIterationTime(Secs(Clock::now() - t0));
    auto got = Page("await window.__QUENLOR__.invoke('tcp_unlisten', { server: " +
                    std::to_string((*r)["server"].get<int>()) + " }); return window.__slowGot;");
    m.page_mib = got && got->is_number() ? got->get<double>() / kMiB : 0;
    m.peer_mib = static_cast<double>(written.load()) / kMiB;
    g_memory = m;
  }
  state.counters["app_rss_growth_MiB"] = g_memory.app_max - g_memory.app_start;
  state.counters["tree_rss_growth_MiB"] = g_memory.tree_max - g_memory.tree_start;
  state.counters["peer_wrote_MiB"] = g_memory.peer_mib;
  state.counters["page_got_MiB"] = g_memory.page_mib;
}

BENCHMARK(BM_PageToAgent)->Arg(64 * 1024)->Arg(16 * 1024 * 1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatToAgent)->Arg(64 * 1024)->Arg(16 * 1024 * 1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentToPage)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentToSocat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagePing)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainClientPing)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageTcpForward)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatTcpEcho)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowPageMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void Print(const benchsupport::Timings&) {
  std::printf("\n");
  for (size_t frame : {size_t{64 * 1024}, size_t{16 * 1024 * 1024}}) {
    const double page = g_mib_s["page up " + std::to_string(frame)];
    const double socat = g_mib_s["socat up " + std::to_string(frame)];
    std::printf("page -> agent (fwd- channel to a loopback sink), %zu KiB frames: page %.1f MiB/s; socat on the same "
                "socket %.1f MiB/s; ratio %.2fx (target >= 0.5x)\n",
                frame / 1024, page, socat, Ratio(page, socat));
  }
  std::printf("agent -> page (fwd- channel from a loopback source, the agent's 16 KiB frames): page %.1f MiB/s; socat "
              "on the same socket %.1f MiB/s; ratio %.2fx (target >= 0.5x)\n",
              g_mib_s["page down"], g_mib_s["socat down"], Ratio(g_mib_s["page down"], g_mib_s["socat down"]));
  const auto page = g_ping_ms["page"], plain = g_ping_ms["plain"];
  std::printf("ctl ping from the page: mean %.3f ms; p50 %.0f ms, p99 %.0f ms in the page's 1 ms clock ticks (target "
              "< 2 ms); plain socket client: p50 %.3f ms, p99 %.3f ms; mean ratio to the plain p50 %.1fx\n",
              g_page_ping_mean_ms, page.first, page.second, plain.first, plain.second,
              Ratio(g_page_ping_mean_ms, plain.first));
  std::printf("TCP forward echoed by the page: %.1f MiB/s; socat echo through a pipe: %.1f MiB/s; ratio %.2fx "
              "(target >= 0.8x)\n",
              g_forward_mib_s, g_socat_forward_mib_s, Ratio(g_forward_mib_s, g_socat_forward_mib_s));
  const MemoryFigures& m = g_memory;
  std::printf("slow page, fast peer for 8 s: the application's RSS %.1f -> max %.1f MiB (+%.1f); with its WebKit "
              "children %.1f -> max %.1f MiB (+%.1f); the peer wrote %.1f MiB, the page took %.1f MiB\n",
              m.app_start, m.app_max, m.app_max - m.app_start, m.tree_start, m.tree_max, m.tree_max - m.tree_start,
              m.peer_mib, m.page_mib);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto gui = desktop::testing::GuiSession::Start();
  if (!gui) {
    std::fprintf(stderr, "no private display: %s\n", gui.error().message().c_str());
    return 1;
  }
  testsupport::TempDir dir;
  testsupport::ScopedEnv config("QUENLOR_CONFIG_DIR", dir.Join("config"));
  testsupport::ScopedEnv data("XDG_DATA_HOME", dir.Join("data"));
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Join("xdg"));
  testsupport::ScopedEnv agent("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);
  testsupport::ClosedPort closed;
  Server sink(Sink), source(Source);
  g_config_dir = dir.Join("config");
  g_agent_log = dir.Join("data/dev.quenlor.desktop/logs/agent.log");
  g_sink_port = sink.port();
  g_source_port = source.port();
  (void)base::MkdirAll(g_config_dir);
  (void)base::WriteFileAtomic(dir.Join("config/config.toml"),
                              "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\nlog_level = \"info\"\n"
                              "[features]\nforward = true\n[forward]\nallowed_ports = [" +
                                  std::to_string(sink.port()) + ", " + std::to_string(source.port()) + "]\n");

  int status = 0;
  std::thread runner;
  desktop::app::Options opts;
  opts.tray = false;
  opts.after_setup = [&](shell::Shell& sh) {
    g_sh = &sh;
    runner = std::thread([&] {
      if (!ConnectPage()) {
        status = 1;
      } else {
        benchsupport::Timings timings;
        benchmark::RunSpecifiedBenchmarks(&timings);
        Print(timings);
      }
      sh.Exit(status);
    });
  };
  char name[] = "quenlor";
  char* args[] = {name, nullptr};
  int rc = desktop::app::Run(1, args, desktop::app::BuildContextOnBigStack(), std::move(opts));
  if (runner.joinable()) runner.join();
  benchmark::Shutdown();
  return rc != 0 ? rc : status;
}
