// Finding SSH servers: the TCP dialler, the local networks, and the scan
// with its 96 workers, banner reads and reverse names.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/internal/remote/internal.h"
#include "pkg/base/dial.h"
#include "pkg/base/resolve.h"
#include "pkg/base/waiter.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::remote {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

base::Error DialError(const std::string& addr, base::Error e) { return e.Wrap("dial tcp " + addr); }

bool IsPrivate(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

int HostBits(uint32_t mask) {
  int prefix = __builtin_popcount(mask);
  uint32_t want = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  if (mask != want) return 0;
  return 32 - prefix;
}

}  // namespace

base::Result<int> Dial(const base::Stop& stop, std::string_view host_in, int port, std::chrono::milliseconds limit) {
  std::string host(host_in);
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  const std::string addr = base::JoinHostPort(host, port);
  auto fd = base::DialTCP(host, port, {.stop = &stop, .deadline = Clock::now() + limit});
  if (fd) return fd->release();
  const base::Error& e = fd.error();
  if (e.Is(base::kDialCanceled)) return base::Fail(DialError(addr, StopError()));
  if (e.Is(base::kDialTimeout)) {
    base::Error timeout = base::Error("i/o timeout").WithKind(std::string(kTimeout));
    if (e.Is(base::kDialLookup)) return base::Fail(timeout.Wrap("lookup " + host).WithKind(std::string(kTimeout)));
    return base::Fail(DialError(addr, timeout));
  }
  if (e.Is(base::kDialNoHost))
    return base::Fail(base::Error("lookup " + host + ": no such host").WithKind(std::string(kNoHost)));
  if (const base::Error* l = e.Find(base::kDialLookup))
    return base::Fail(base::Error("lookup " + host + ": " + ::gai_strerror(l->code())));
  if (const base::Error* c = e.Find(base::kDialConnect)) return base::Fail(DialError(addr, base::ErrnoError(c->code())));
  return base::Fail(e);
}

std::string Dotted(uint32_t addr) {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

LocalNetworks LocalNets() {
  LocalNetworks out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (!IsPrivate(addr)) continue;
    out.own.insert(Dotted(addr));
    if (HostBits(mask) > 10) mask = 0xffffff00u;
    out.nets.push_back(Net{addr & mask, mask});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<uint32_t> HostsIn(const Net& n) {
  const int bits = HostBits(n.mask);
  uint64_t size = std::min<uint64_t>(uint64_t{1} << bits, kMaxHosts + 2);
  std::vector<uint32_t> out;
  const uint32_t base = n.addr & n.mask;
  for (uint64_t k = 1; k + 2 <= size; ++k) out.push_back(base + static_cast<uint32_t>(k));
  return out;
}

std::optional<std::string> ReadBanner(const base::Stop& stop, std::string_view host, int port) {
  auto fd = Dial(stop, host, port, kDialTimeout);
  if (!fd) return std::nullopt;
  base::Waiter waiter(stop);
  const auto deadline = Clock::now() + kBannerTimeout;
  std::string text;
  char buf[512];
  // A version line is short; more than this without a line feed is no banner.
  constexpr size_t kMaxRead = 8192;
  while (text.find('\n') == std::string::npos && text.size() < kMaxRead) {
    if (waiter.Wait(*fd, POLLIN, deadline) != base::Wake::kReady) break;
    ssize_t n = ::recv(*fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl + 1);
  std::string_view line = base::TrimSpace(text);
  if (!base::HasPrefix(line, "SSH-")) return std::nullopt;
  return std::string(base::TruncateUTF8(line, 200));
}

namespace {

struct Target {
  std::string host;
  int port = 0;
};

// An unbuffered queue: Put waits until a worker took the target. Its lock
// and condition are shared with the stop's callback, which may still run
// while the queue goes.
class Handoff {
 public:
  explicit Handoff(const base::Stop& stop) : stop_(stop), sync_(std::make_shared<Sync>()) {
    sub_ = stop.OnRaise([sync = sync_] {
      std::lock_guard<std::mutex> lk(sync->mu);
      sync->cv.notify_all();
    });
  }
  ~Handoff() { sub_.Reset(); }
  bool Put(Target t) {
    std::unique_lock<std::mutex> lk(sync_->mu);
    sync_->cv.wait(lk, [&] { return !slot_ || stop_.Raised(); });
    if (stop_.Raised()) return false;
    slot_ = std::move(t);
    sync_->cv.notify_all();
    sync_->cv.wait(lk, [&] { return !slot_ || stop_.Raised(); });
    if (slot_) {  // stopped before a worker took it
      slot_.reset();
      return false;
    }
    return true;
  }
  std::optional<Target> Take() {
    std::unique_lock<std::mutex> lk(sync_->mu);
    sync_->cv.wait(lk, [&] { return slot_ || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<Target> t = std::move(slot_);
    slot_.reset();
    sync_->cv.notify_all();
    return t;
  }
  void Close() {
    std::lock_guard<std::mutex> lk(sync_->mu);
    closed_ = true;
    sync_->cv.notify_all();
  }

 private:
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  base::Stop stop_;
  std::shared_ptr<Sync> sync_;
  std::optional<Target> slot_;
  bool closed_ = false;
  base::Stop::Subscription sub_;
};

// Reverse names, looked up together and waited for at most kNameTimeout;
// an answer that has not come by then is dropped with its lookup.
void NameAll(const base::Stop& stop, std::vector<Found>& found) {
  std::vector<std::string> hosts;
  hosts.reserve(found.size());
  for (const Found& f : found) hosts.push_back(f.Host);
  const base::Waiter waiter(stop);
  auto names = base::LookupNames(hosts, waiter, {.deadline = Clock::now() + kNameTimeout});
  for (size_t i = 0; i < found.size(); ++i) {
    if (names[i]) found[i].Name = *names[i];
  }
}

uint32_t AddrOf(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

}  // namespace

ScanResult ScanNets(const base::Stop& stop, const std::vector<Net>& nets, const std::set<std::string>& own) {
  ScanResult result;
  std::mutex found_mu;
  Handoff queue(stop);
  std::vector<std::thread> workers;
  workers.reserve(kScanWorkers);
  for (int w = 0; w < kScanWorkers; ++w) {
    workers.emplace_back([&] {
      while (auto t = queue.Take()) {
        auto banner = ReadBanner(stop, t->host, t->port);
        if (!banner) continue;
        std::lock_guard<std::mutex> lk(found_mu);
        result.found.push_back(Found{t->host, t->port, *banner, GuessOS(*banner), ""});
      }
    });
  }
  std::set<uint32_t> queued;
  bool stopped = false;
  for (const Net& n : nets) {
    for (uint32_t a : HostsIn(n)) {
      std::string host = Dotted(a);
      if (own.count(host) || !queued.insert(a).second) continue;
      for (int port : kScanPorts) {
        if (!queue.Put(Target{host, port})) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    if (stopped) break;
  }
  queue.Close();
  for (auto& w : workers) w.join();
  NameAll(stop, result.found);
  std::sort(result.found.begin(), result.found.end(), [](const Found& a, const Found& b) {
    uint32_t x = AddrOf(a.Host), y = AddrOf(b.Host);
    return x != y ? x < y : a.Port < b.Port;
  });
  if (stop.Raised()) result.err = StopError();
  return result;
}

}  // namespace internal

base::Result<ScanResult> Scan(const base::Stop& stop) {
  auto local = internal::LocalNets();
  if (local.nets.empty()) return base::Fail("this computer isn't on a local network");
  return internal::ScanNets(stop, local.nets, local.own);
}

}  // namespace quenlor::remote
