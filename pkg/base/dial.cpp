#include "pkg/base/dial.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace quenlor::base {

namespace {

struct Address {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// c-ares wants its library set up once before the first channel.
std::once_flag ares_ready;

Error Canceled() { return Error("canceled").WithKind(std::string(kDialCanceled)); }
Error TimedOut() { return Error("i/o timeout").WithKind(std::string(kDialTimeout)); }

// The getaddrinfo code that says what a c-ares status says, so that the
// words are the system resolver's.
int EaiOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return EAI_NONAME;
    case ARES_ENODATA:
      return EAI_NODATA;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return EAI_AGAIN;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    default:
      return EAI_FAIL;
  }
}

Error LookupError(const std::string& host, int status) {
  const int eai = EaiOf(status);
  if (eai == EAI_NONAME || eai == EAI_NODATA)
    return Error("lookup " + host + ": no such host").WithKind(std::string(kDialNoHost)).WithCode(eai);
  std::string why = ::gai_strerror(eai);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return Error("lookup " + host + ": " + why).WithKind(std::string(kDialLookup)).WithCode(eai);
}

std::optional<Address> Numeric(const std::string& host, int port) {
  Address a;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *a4;
    return a;
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *a6;
    return a;
  }
  return std::nullopt;
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* res = nullptr;
  ~Lookup() {
    if (res) ares_freeaddrinfo(res);
  }
};

void OnLookup(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  l->res = res;
}

struct ChannelCloser {
  void operator()(ares_channel ch) const { ares_destroy(ch); }
};

// Looks the name up on c-ares, driving its sockets from this thread until the
// answer, the stop or the deadline.
Result<std::vector<Address>> Resolve(const std::string& host, int port, const DialOptions& opts, const Waiter& waiter) {
  std::call_once(ares_ready, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  Lookup lookup;  // outlives the channel, whose end may still call OnLookup
  ares_channel raw = nullptr;
  ares_options o{};
  if (int rc = ares_init_options(&raw, &o, 0); rc != ARES_SUCCESS) return Fail(LookupError(host, rc));
  std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelCloser> ch(raw);
  if (!opts.dns_servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(ch.get(), opts.dns_servers.c_str()); rc != ARES_SUCCESS)
      return Fail(LookupError(host, rc));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, OnLookup, &lookup);
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd p[ARES_GETSOCK_MAXNUM];
    size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) p[n++] = {socks[i], ev, 0};
    }
    timeval tv{};
    const timeval* next = ares_timeout(ch.get(), nullptr, &tv);
    Waiter::Deadline until = opts.deadline;
    if (next) {
      auto at = Waiter::Clock::now() + std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
      if (!until || at < *until) until = at;
    }
    if (n == 0 && !next) return Fail(LookupError(host, ARES_EBADRESP));  // nothing left to wait for
    switch (waiter.Wait(std::span<pollfd>(p, n), until)) {
      case Wake::kStopped:
        return Fail(Canceled());
      case Wake::kFailed:
        return Fail(LookupError(host, ARES_ECONNREFUSED));
      case Wake::kTimedOut:
        if (opts.deadline && Waiter::Clock::now() >= *opts.deadline)
          return Fail(TimedOut().Wrap("lookup " + host).WithKind(std::string(kDialLookup)));
        ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares's own timers
        break;
      case Wake::kReady:
        for (size_t i = 0; i < n; ++i) {
          if (!p[i].revents) continue;
          const bool in = p[i].revents & (POLLIN | POLLERR | POLLHUP);
          const bool out = p[i].revents & (POLLOUT | POLLERR | POLLHUP);
          ares_process_fd(ch.get(), in ? p[i].fd : ARES_SOCKET_BAD, out ? p[i].fd : ARES_SOCKET_BAD);
        }
        break;
    }
  }
  if (lookup.status != ARES_SUCCESS) return Fail(LookupError(host, lookup.status));
  std::vector<Address> out;
  for (const ares_addrinfo_node* ai = lookup.res ? lookup.res->nodes : nullptr; ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(static_cast<uint16_t>(port));
    out.push_back(a);
  }
  if (out.empty()) return Fail(LookupError(host, ARES_ENODATA));
  return out;
}

Error ConnectError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + ErrnoError(err).message(), ErrnoError(err))
      .WithKind(std::string(kDialConnect))
      .WithCode(err);
}

// One connect to one address until it completes, the stop or the deadline.
Result<Fd> Connect(const Address& a, const DialOptions& opts, const Waiter& waiter) {
  Fd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ConnectError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return Fail(ConnectError("connect", errno));
    switch (waiter.Wait(fd.get(), POLLOUT, opts.deadline)) {
      case Wake::kStopped:
        return Fail(Canceled());
      case Wake::kTimedOut:
        return Fail(TimedOut());
      case Wake::kFailed:
        return Fail(ConnectError("poll", errno));
      case Wake::kReady:
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(ConnectError("connect", err));
  }
  if (!opts.nonblocking) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<Fd> DialTCP(std::string_view host_in, int port, const DialOptions& opts) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string context = "dial " + JoinHostPort(host, port);
  Waiter waiter = opts.stop ? Waiter(*opts.stop) : Waiter();
  if (waiter.Stopped()) return Fail(Canceled().Wrap(context));
  std::vector<Address> addrs;
  if (auto a = Numeric(host, port)) {
    addrs.push_back(*a);
  } else {
    auto found = Resolve(host, port, opts, waiter);
    if (!found) return Fail(found.error().Wrap(context));
    addrs = std::move(*found);
  }
  std::optional<Error> first;
  for (const Address& a : addrs) {
    auto fd = Connect(a, opts, waiter);
    if (fd) return fd;
    if (!first) first = fd.error();
    if (fd.error().Is(kDialCanceled) || fd.error().Is(kDialTimeout)) break;
  }
  return Fail(first->Wrap(context));
}

}  // namespace quenlor::base
