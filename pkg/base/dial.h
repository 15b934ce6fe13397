// Dialling TCP: a name lookup and a connect that the stop signal or a
// deadline ends at once. The lookup runs on c-ares on the caller's thread
// (no thread is left behind to finish a lookup nobody waits for); names come
// from /etc/hosts and the DNS servers of /etc/resolv.conf.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/waiter.h"

namespace quenlor::base {

/// Error kinds of DialTCP, found with Error::Is / Error::Find.
inline constexpr std::string_view kDialNoHost = "dial.no_host";    ///< the name has no address; code(): EAI_NONAME or EAI_NODATA
inline constexpr std::string_view kDialLookup = "dial.lookup";     ///< any other lookup failure; code(): the EAI_* value
inline constexpr std::string_view kDialTimeout = "dial.timeout";   ///< the deadline passed
inline constexpr std::string_view kDialCanceled = "dial.canceled"; ///< the stop was raised
inline constexpr std::string_view kDialConnect = "dial.connect";   ///< every address refused or failed; code(): errno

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
///   "connect: <errno text>" or "socket: <errno text>" (kDialConnect).
Result<Fd> DialTCP(std::string_view host, int port, const DialOptions& opts = {});

}  // namespace quenlor::base
