// Package mcpproxy: the MCP credential proxy. Coding assistants that the
// agent starts must be able to use the user's remote MCP servers without
// seeing the stored credentials, so the agent runs one small HTTP reverse
// proxy on 127.0.0.1: a request to <base>/mcp/<provider><rest> goes to the
// provider's MCP server (its stored URL's path joined with rest, the
// request's own query) with the provider's credential headers set and the
// request's Authorization header removed. Answers are streamed back piece
// by piece, so server-sent events arrive as they are produced.
//
// Only the agent's own children may use it: every request must carry the
// secret made at Start (never stored, never logged) in kTokenHeader, and a
// loopback Host header naming the proxy's port, so that neither another
// local user nor a web page reached by DNS rebinding can borrow the
// credentials.
//
// It reads the vault through the integrations package and knows nothing of
// the peer layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/mcpproxy/paths.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::mcpproxy {

/// The environment variable in which the agent hands the secret to its
/// child processes (beside QUENLOR_MCP_PROXY_URL), and the request header
/// in which they send it back.
inline constexpr std::string_view kTokenEnv = "QUENLOR_MCP_PROXY_TOKEN";
inline constexpr std::string_view kTokenHeader = "X-Quenlor-Proxy-Token";

/// The proxy's bounds; the defaults are the product's.
struct Options {
  /// The most connections served at once; 0 takes an eighth of the
  /// process's open-file limit, from 4 to 256. At the cap a new connection
  /// takes the place of the one that has waited longest for a request
  /// header; while every connection is answering, new ones wait to be
  /// accepted.
  size_t max_connections = 0;
  /// How long a connection may take to send a request's header (from its
  /// opening or from the previous answer), and then its body.
  std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
};

/// A running proxy. Thread-safe. Requests are served on one thread of its
/// own; each takes the provider's server and credential from the vault as
/// it is at that moment (integrations::ResolveMCP). Connections to the
/// servers are kept open for later requests, a few per provider, and a
/// request that finds its kept connection closed by the server goes out
/// again on a new one. The Host header and the
/// secret are checked as soon as a request's header has arrived: a request
/// that fails them is answered without its body being read. The proxy
/// keeps accepting when the process runs out of descriptors for a while.
class Server {
 public:
  /// Listens on 127.0.0.1 at a port the system picks and starts serving.
  /// Without a logger the process's default logger is used. A listen
  /// failure reads "mcpproxy listen: ...".
  static base::Result<std::unique_ptr<Server>> Start(std::string vault_path, base::Logger log = {},
                                                     Options options = {});

  /// Closes the proxy.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// "http://127.0.0.1:<port>".
  const std::string& BaseURL() const;
  uint16_t Port() const;
  /// The secret every request must carry in kTokenHeader (64 hex digits).
  const std::string& Token() const;

  /// Stops listening and ends every connection, at most once; later calls
  /// do nothing.
  base::Status Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::mcpproxy
