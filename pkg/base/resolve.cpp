#include "pkg/base/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace quenlor::base {

namespace {

// c-ares wants its library set up once before the first channel.
std::once_flag ares_ready;

struct ChannelCloser {
  void operator()(ares_channel ch) const { ares_destroy(ch); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelCloser>;

// A channel on the system's configuration, or on the servers given; the
// c-ares status when none can be made.
std::expected<Channel, int> NewChannel(const LookupOptions& opts) {
  std::call_once(ares_ready, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_channel raw = nullptr;
  ares_options o{};
  if (int rc = ares_init_options(&raw, &o, 0); rc != ARES_SUCCESS) return std::unexpected(rc);
  Channel ch(raw);
  if (!opts.dns_servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(ch.get(), opts.dns_servers.c_str()); rc != ARES_SUCCESS)
      return std::unexpected(rc);
  }
  return ch;
}

enum class Driven { kDone, kStopped, kTimedOut, kFailed };

// Runs the channel's sockets and timers on this thread until done() holds,
// the stop or the deadline.
Driven Drive(ares_channel ch, const Waiter& waiter, Waiter::Deadline deadline, const std::function<bool()>& done) {
  while (!done()) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd p[ARES_GETSOCK_MAXNUM];
    size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) p[n++] = {socks[i], ev, 0};
    }
    timeval tv{};
    const timeval* next = ares_timeout(ch, nullptr, &tv);
    if (n == 0 && !next) return Driven::kFailed;  // nothing left that could finish it
    Waiter::Deadline until = deadline;
    if (next) {
      auto at = Waiter::Clock::now() + std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec);
      if (!until || at < *until) until = at;
    }
    switch (waiter.Wait(std::span<pollfd>(p, n), until)) {
      case Wake::kStopped:
        return Driven::kStopped;
      case Wake::kFailed:
        return Driven::kFailed;
      case Wake::kTimedOut:
        if (deadline && Waiter::Clock::now() >= *deadline) return Driven::kTimedOut;
        ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares's own timers
        break;
      case Wake::kReady:
        for (size_t i = 0; i < n; ++i) {
          if (!p[i].revents) continue;
          const bool in = p[i].revents & (POLLIN | POLLERR | POLLHUP);
          const bool out = p[i].revents & (POLLOUT | POLLERR | POLLHUP);
          ares_process_fd(ch, in ? p[i].fd : ARES_SOCKET_BAD, out ? p[i].fd : ARES_SOCKET_BAD);
        }
        break;
    }
  }
  return Driven::kDone;
}

Error Canceled() { return Error("canceled").WithKind(std::string(kDialCanceled)); }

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

std::optional<SocketAddress> Numeric(const std::string& host, int port) {
  SocketAddress a;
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

struct HostAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* res = nullptr;
  ~HostAnswer() {
    if (res) ares_freeaddrinfo(res);
  }
};

void OnHost(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<HostAnswer*>(arg);
  a->done = true;
  a->status = status;
  a->res = res;
}

struct NameAnswer {
  bool done = false;
  std::optional<std::string> name;
};

void OnName(void* arg, int status, int /*timeouts*/, char* node, char* /*service*/) {
  auto* a = static_cast<NameAnswer*>(arg);
  a->done = true;
  if (status != ARES_SUCCESS || !node) return;
  std::string n = node;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (!n.empty()) a->name = std::move(n);
}

}  // namespace

Result<std::vector<SocketAddress>> LookupHost(std::string_view host_in, int port, const Waiter& waiter,
                                              const LookupOptions& opts) {
  const std::string host(host_in);
  if (auto a = Numeric(host, port)) return std::vector<SocketAddress>{*a};
  if (waiter.Stopped()) return Fail(Canceled());
  HostAnswer answer;  // outlives the channel, whose end may still call OnHost
  auto ch = NewChannel(opts);
  if (!ch) return Fail(LookupError(host, ch.error()));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(ch->get(), host.c_str(), nullptr, &hints, OnHost, &answer);
  switch (Drive(ch->get(), waiter, opts.deadline, [&] { return answer.done; })) {
    case Driven::kDone:
      break;
    case Driven::kStopped:
      return Fail(Canceled());
    case Driven::kTimedOut:
      return Fail(Error("i/o timeout").WithKind(std::string(kDialTimeout)).Wrap("lookup " + host).WithKind(
          std::string(kDialLookup)));
    case Driven::kFailed:
      return Fail(LookupError(host, ARES_ECONNREFUSED));
  }
  if (answer.status != ARES_SUCCESS) return Fail(LookupError(host, answer.status));
  std::vector<SocketAddress> out;
  for (const ares_addrinfo_node* ai = answer.res ? answer.res->nodes : nullptr; ai; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(static_cast<uint16_t>(port));
    out.push_back(a);
  }
  if (out.empty()) return Fail(LookupError(host, ARES_ENODATA));
  return out;
}

std::vector<std::optional<std::string>> LookupNames(std::span<const std::string> addrs, const Waiter& waiter,
                                                    const LookupOptions& opts) {
  std::vector<std::optional<std::string>> out(addrs.size());
  if (addrs.empty() || waiter.Stopped()) return out;
  std::vector<NameAnswer> answers(addrs.size());  // outlive the channel
  auto ch = NewChannel(opts);
  if (!ch) return out;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto a = Numeric(addrs[i], 0);
    if (!a) {
      answers[i].done = true;
      continue;
    }
    ares_getnameinfo(ch->get(), reinterpret_cast<const sockaddr*>(&a->ss), a->len, ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD,
                     OnName, &answers[i]);
  }
  (void)Drive(ch->get(), waiter, opts.deadline, [&] {
    for (const NameAnswer& a : answers)
      if (!a.done) return false;
    return true;
  });
  for (size_t i = 0; i < addrs.size(); ++i) out[i] = answers[i].name;  // what came in time
  return out;
}

}  // namespace quenlor::base
