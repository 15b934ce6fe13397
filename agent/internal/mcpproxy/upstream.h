// The proxy's side towards the MCP servers: a request that the server side
// has read and let through goes to its provider's server, on a kept
// connection when one is idle, and the answer streams back to the
// assistant. Private to the package.
#pragma once

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/mcpproxy/stream.h"
#include "pkg/base/log.h"

namespace quenlor::mcpproxy {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

/// Answers req with status and, unless empty, body as plain text (a line
/// end added); false when the answer could not be written.
boost::asio::awaitable<bool> Reply(Stream& client, const Request& req, boost::beast::http::status status,
                                   std::string body);

/// Forwards requests and keeps the connections to the servers. Used on the
/// proxy's io thread only.
class Upstreams {
 public:
  struct Deps {
    std::string vaultPath;
    base::Logger log;
    /// Makes the new connections; outlives this object.
    Connector& connector;
    boost::asio::any_io_executor executor;
    /// Set when the proxy closes: from then on no connection is kept.
    const std::atomic<bool>& closing;
  };
  explicit Upstreams(Deps deps);
  ~Upstreams();
  Upstreams(const Upstreams&) = delete;
  Upstreams& operator=(const Upstreams&) = delete;

  /// Answers req (read whole from client) with the answer of its
  /// provider's server, or with an error of the proxy's own; false when
  /// the client's connection must not be reused.
  boost::asio::awaitable<bool> Forward(Stream& client, Request& req);

 private:
  struct IdleConn {
    std::unique_ptr<Stream> conn;
    std::chrono::steady_clock::time_point since;
  };

  /// An idle connection under key that is still usable, if any.
  std::unique_ptr<Stream> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<Stream> conn);

  Deps deps_;
  // Idle connections by provider and address, the most recently used last.
  std::map<std::string, std::deque<IdleConn>> idle_;
  size_t idleCount_ = 0;
};

}  // namespace quenlor::mcpproxy
