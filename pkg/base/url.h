// Addresses taken apart as Go's net/url does: scheme, authority, path,
// query and fragment, with the host and port of the authority.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::base {

/// An address split as Go's net/url splits it. has_authority: "//" followed.
struct URLParts {
  std::string scheme;  ///< lower case
  bool has_authority = false;
  std::string authority;  ///< userinfo@host:port as written
  std::string path;
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  /// The host without userinfo, port and IPv6 brackets.
  std::string Host() const;
  /// The port as written, "" when none.
  std::string Port() const;
  /// The authority without userinfo (the Host header's value).
  std::string HostPort() const;
  /// Whether the authority holds a user name (or password): "user@" or "user:pw@".
  bool HasUserinfo() const;
  std::string String() const;
};

/// Fails with the reason only ("invalid port \":x\" after host"); callers add context.
Result<URLParts> ParseURL(std::string_view text);

/// 127.0.0.0/8, ::1 or "localhost" (any case).
bool LoopbackHost(std::string_view host);

}  // namespace quenlor::base
