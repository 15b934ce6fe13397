// Dialling TCP: a name lookup (resolve.h) and a connect that the stop signal
// or a deadline ends at once.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/resolve.h"
#include "pkg/base/waiter.h"

namespace quenlor::base {

/// Error kind of a connect that every address refused or failed (the lookup's
/// kinds are in resolve.h); code(): errno.
inline constexpr std::string_view kDialConnect = "dial.connect";
/// Inside a kDialConnect error: the connect itself failed ("connect: ..."),
/// not the making of the socket or the wait for it.
inline constexpr std::string_view kDialConnectCall = "dial.connect_call";

struct DialOptions {
  /// Optional: a raise ends the lookup or the connect at once.
  const Stop* stop = nullptr;
  /// Optional: the end of the whole dial, lookup included.
  Waiter::Deadline deadline{};
  /// The socket stays non-blocking; otherwise it is made blocking.
  bool nonblocking = false;
  /// DNS servers as "ip:port,ip:port" in place of /etc/resolv.conf's (a
  /// server of the caller's own on loopback).
  std::string dns_servers{};
};

/// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);

/// Connects to host (a name, or an IPv4 or IPv6 address, with or without
/// brackets) at port, trying its addresses in the order the lookup gives
/// until one connects, the stop is raised or the deadline passes; a failure
/// gives the first address's error. The socket is close-on-exec. Errors read
/// "dial <host:port>: <why>", why being one of
///   "lookup <host>: <the resolver's words>" (kDialNoHost or kDialLookup),
///   "i/o timeout" (kDialTimeout; "lookup <host>: i/o timeout" during the
///   lookup, with kDialLookup around it), "canceled" (kDialCanceled), and
///   "connect: <errno text>" (kDialConnect around kDialConnectCall) or
///   "socket: <errno text>" (kDialConnect).
Result<Fd> DialTCP(std::string_view host, int port, const DialOptions& opts = {});

}  // namespace quenlor::base
