// Package loophttp asks the dev servers on this computer: one GET to a
// loopback address, read only as far as the caller needs (the status, or a
// bounded start of the body), redirects never followed, ended at once by a
// stop. It names "localhost" in the Host header, which every dev server's
// host check accepts. Small on purpose: it needs no TLS or HTTP library.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/stop.h"

namespace quenlor::loophttp {

struct LoopbackGet {
  std::string host = "127.0.0.1";  ///< a loopback address: "127.0.0.1" or "::1"
  int port = 0;
  std::string target = "/";  ///< path and query
  std::vector<std::pair<std::string, std::string>> headers{};
  /// The whole call; zero: no limit (the stop still ends it).
  std::chrono::milliseconds timeout{0};
  /// Body bytes to read at most; zero reads the status line and headers only.
  size_t max_body = 0;
  /// A 200 answer's body is not read (a built bundle: only a failure's text matters).
  bool skip_ok_body = false;
};

struct LoopbackReply {
  int status = 0;
  std::string body;  ///< at most max_body bytes
};

/// nullopt when no response came: refused, timed out, stopped, cut off
/// before the headers ended, or not HTTP.
std::optional<LoopbackReply> Fetch(const LoopbackGet& get, const base::Stop& stop);

}  // namespace quenlor::loophttp
