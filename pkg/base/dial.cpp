#include "pkg/base/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace quenlor::base {

namespace {

Error Canceled() { return Error("canceled").WithKind(std::string(kDialCanceled)); }
Error TimedOut() { return Error("i/o timeout").WithKind(std::string(kDialTimeout)); }

Error ConnectError(std::string_view op, int err) {
  Error cause = ErrnoError(err);
  if (op == "connect") cause = Error(cause.message(), cause).WithKind(std::string(kDialConnectCall));
  return Error(std::string(op) + ": " + cause.message(), cause).WithKind(std::string(kDialConnect)).WithCode(err);
}

// One connect to one address until it completes, the stop or the deadline.
Result<Fd> Connect(const SocketAddress& a, const DialOptions& opts, const Waiter& waiter) {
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
  auto addrs = LookupHost(host, port, waiter, {.deadline = opts.deadline, .dns_servers = opts.dns_servers});
  if (!addrs) return Fail(addrs.error().Wrap(context));
  std::optional<Error> first;
  for (const SocketAddress& a : *addrs) {
    auto fd = Connect(a, opts, waiter);
    if (fd) return fd;
    if (!first) first = fd.error();
    if (fd.error().Is(kDialCanceled) || fd.error().Is(kDialTimeout)) break;
  }
  return Fail(first->Wrap(context));
}

}  // namespace quenlor::base
