// Name lookups on c-ares, driven on the caller's thread through a waiter, so
// that the stop or a deadline ends them at once and no thread is left behind
// to finish a lookup nobody waits for. Names come from /etc/hosts and the
// DNS servers of /etc/resolv.conf.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/waiter.h"

namespace quenlor::base {

/// Error kinds of a lookup (and of DialTCP), found with Error::Is / Error::Find.
inline constexpr std::string_view kDialNoHost = "dial.no_host";    ///< the name has no address; code(): EAI_NONAME or EAI_NODATA
inline constexpr std::string_view kDialLookup = "dial.lookup";     ///< any other lookup failure; code(): the EAI_* value
inline constexpr std::string_view kDialTimeout = "dial.timeout";   ///< the deadline passed
inline constexpr std::string_view kDialCanceled = "dial.canceled"; ///< the stop was raised

struct SocketAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

/// Where lookups ask, and until when.
struct LookupOptions {
  /// Optional: the end of the lookup.
  Waiter::Deadline deadline{};
  /// DNS servers as "ip:port,ip:port" in place of /etc/resolv.conf's (a
  /// server of the caller's own on loopback).
  std::string dns_servers{};
};

/// The addresses of host (a name or an address literal), each with port,
/// in the order to try them; the waiter's stop ends the lookup. Errors:
/// "lookup <host>: no such host" (kDialNoHost), "lookup <host>: <the
/// resolver's words>" (kDialLookup), "lookup <host>: i/o timeout"
/// (kDialTimeout inside kDialLookup), "canceled" (kDialCanceled).
Result<std::vector<SocketAddress>> LookupHost(std::string_view host, int port, const Waiter& waiter,
                                              const LookupOptions& opts = {});

/// The names of IP addresses (their PTR records, or /etc/hosts), looked up
/// all at once; an address without a name, one that is no address, and one
/// whose answer has not come when the stop is raised or the deadline passes
/// gets nullopt. A trailing dot is dropped.
std::vector<std::optional<std::string>> LookupNames(std::span<const std::string> addrs, const Waiter& waiter,
                                                    const LookupOptions& opts = {});

}  // namespace quenlor::base
