// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include "agent/internal/mcpproxy/upstream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>

#include "agent/internal/integrations/mcp.h"
#include "agent/internal/mcpproxy/mcpproxy.h"
#include "agent/internal/mcpproxy/paths.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

// With optimisation g++ 12 inlines a coroutine's start, Asio's allocation
// of its frame with it (plain operator new underneath), into the caller,
// and then takes the frame's own operator delete for a mismatch. The two
// belong together: that operator delete ends in plain operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quenlor::mcpproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

/// Connecting, the TLS handshake and waiting for the answer's header; the
/// body itself (a stream of events) may take as long as it takes.
constexpr auto kUpstreamHeaderLimit = std::chrono::seconds(30);

/// Idle connections to one provider's server kept for its next requests,
/// and to all servers together; a connection beyond them is closed when
/// its answer is done.
constexpr size_t kIdlePerUpstream = 4;
constexpr size_t kIdleTotal = 32;
/// An idle connection older than this is closed rather than used: servers
/// close their idle connections after a while too.
constexpr auto kIdleLimit = std::chrono::seconds(50);

/// Header names as they go out: the first letter and every letter after a
/// hyphen in upper case, the others in lower case.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

/// The stored MCP server's address, as far as the proxy needs it.
struct Target {
  bool tls = false;
  std::string host;        ///< without brackets
  std::string port;        ///< "80"/"443" when the URL names none
  std::string hostHeader;  ///< host[:port] as the URL writes it
  std::string path;        ///< raw, possibly empty
};

/// Only http and https URLs with a host and no user info are usable.
std::optional<Target> parseTarget(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::ToLower(url.substr(0, sep));
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    t.path = std::string(path);
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  t.hostHeader = std::string(authority);
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    auto n = base::ParseUint(port);
    if (!n || *n == 0 || *n > 65535) return std::nullopt;
    t.port = std::to_string(*n);
  }
  return t;
}

/// Headers that describe one connection rather than the message.
bool hopByHop(std::string_view name) {
  static const char* const kNames[] = {"connection", "proxy-connection", "keep-alive",      "transfer-encoding",
                                       "te",         "trailer",          "upgrade",         "proxy-authenticate",
                                       "proxy-authorization"};
  const std::string lower = base::ToLower(name);
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

/// The names listed in the message's Connection headers, lower case.
template <class Fields>
std::set<std::string> connectionTokens(const Fields& f) {
  std::set<std::string> out;
  for (auto [it, end] = f.equal_range(http::field::connection); it != end; ++it) {
    for (auto& tok : base::Split(std::string(it->value()), ',')) {
      auto t = base::TrimSpace(tok);
      if (!t.empty()) out.insert(base::ToLower(t));
    }
  }
  return out;
}

/// Whether an idle connection can still carry a request: the server has
/// neither closed it nor sent anything (an idle connection has nothing to
/// say; what it said would be taken for the next answer).
bool stillIdle(Stream& c) {
  char b;
  const ssize_t n = ::recv(c.tcp().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

/// What became of a relayed request.
struct Relayed {
  /// It failed on a reused connection before any of the answer came, and
  /// the client was told nothing: it may be sent again on a new one.
  bool retry = false;
  bool keepClient = false;
  /// The answer was read to its end and the server keeps the connection.
  bool reusable = false;
};

void upstreamError(const base::Logger& log, const std::string& provider, const error_code& ec) {
  log.Warn("mcpproxy upstream error", {{"provider", provider}, {"err", ec.message()}});
}

/// Sends out on up and the answer to client.
awaitable<Relayed> relay(const base::Logger& log, Stream& client, const Request& req, Stream& up, Request& out,
                         const std::string& provider, bool reused) {
  error_code ec;
  up.tcp().expires_after(kUpstreamHeaderLimit);
  co_await http::async_write(up, out, asio::redirect_error(use_awaitable, ec));
  beast::flat_buffer ubuf;
  http::response_parser<http::buffer_body> parser;
  // Not boost::none: this Beast compares a length against an empty limit as
  // larger than it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.method() == http::verb::head) parser.skip(true);
  if (!ec) co_await http::async_read_header(up, ubuf, parser, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    // A server that is merely slow may be working on it: only a connection
    // that ended (or was refused) with nothing of an answer is tried again.
    if (reused && ec != beast::error::timeout && !parser.got_some() && ubuf.size() == 0) co_return Relayed{.retry = true};
    upstreamError(log, provider, ec);
    co_return Relayed{.keepClient = co_await Reply(client, req, http::status::bad_gateway, "")};
  }
  up.tcp().expires_never();

  const auto& head = parser.get();
  http::response<http::buffer_body> res{head.result(), req.version()};
  res.reason(head.reason());
  const auto listed = connectionTokens(head);
  for (const auto& f : head) {
    const std::string name(f.name_string());
    if (hopByHop(name) || listed.count(base::ToLower(name)) || beast::iequals(name, "content-length")) continue;
    res.insert(f.name_string(), f.value());
  }
  const unsigned code = head.result_int();
  const bool noBody = req.method() == http::verb::head || code / 100 == 1 || code == 204 || code == 304;
  bool keep = req.keep_alive();
  if (auto len = parser.content_length()) {
    res.content_length(*len);
  } else if (noBody) {
    if (head.has_content_length()) res.set(http::field::content_length, head[http::field::content_length]);
  } else if (req.version() >= 11) {
    res.chunked(true);
  } else {
    keep = false;  // an HTTP/1.0 client learns the end from the closed connection
  }
  res.keep_alive(keep);
  // Kept only when the answer was read to its end with nothing after it.
  const auto reusable = [&] {
    return parser.is_done() && head.keep_alive() && code / 100 != 1 && !parser.upgrade() && ubuf.size() == 0;
  };

  if (noBody || parser.is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await http::async_write(client, res, asio::redirect_error(use_awaitable, ec));
    co_return Relayed{.keepClient = !ec && keep, .reusable = reusable()};
  }

  http::response_serializer<http::buffer_body> sr{res};
  res.body().data = nullptr;
  res.body().more = true;
  // The header goes out at once, unless a piece of the body came with it:
  // then the two go together.
  bool headerOut = false;
  const auto sendHeader = [&]() -> awaitable<bool> {
    if (headerOut) co_return true;
    headerOut = true;
    co_await http::async_write_header(client, sr, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  };
  if (ubuf.size() == 0 && !co_await sendHeader()) co_return Relayed{};
  std::array<char, 16384> piece{};
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    co_await http::async_read_some(up, ubuf, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    // Cut off in the middle: the assistant sees an unfinished answer, as
    // it would from the server itself.
    if (ec) co_return Relayed{};
    const size_t n = piece.size() - parser.get().body().size;
    if (n == 0 && !parser.is_done()) {
      if (!co_await sendHeader()) co_return Relayed{};
      continue;
    }
    headerOut = true;
    res.body().data = n ? piece.data() : nullptr;
    res.body().size = n;
    res.body().more = !parser.is_done();
    // Every piece is written before the next is read, so each event
    // reaches the assistant as soon as the server sent it.
    co_await http::async_write(client, sr, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Relayed{};
  }
  co_return Relayed{.keepClient = keep, .reusable = reusable()};
}

/// A new connection to the server; none (the failure logged) when it
/// can't be made.
awaitable<std::unique_ptr<Stream>> connectTo(const Upstreams::Deps& deps, const Target& dest,
                                           const std::string& provider) {
  error_code ec;
  auto c = co_await deps.connector.Connect(deps.executor, dest.host, dest.port, dest.tls, kUpstreamHeaderLimit, ec);
  if (ec) upstreamError(deps.log, provider, ec);
  co_return c;
}

}  // namespace

Upstreams::Upstreams(Deps deps) : deps_(std::move(deps)) {}

Upstreams::~Upstreams() = default;

awaitable<bool> Upstreams::Forward(Stream& client, Request& req) {
  const std::string_view target = sv(req.target());
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  const ProviderPath split = splitProviderPath(path);
  auto provider = base::PercentDecode(split.provider);
  if (!provider || provider->empty()) co_return co_await Reply(client, req, http::status::not_found, "404 page not found");
  auto rest = normalizeRest(split.rest);
  if (!rest) co_return co_await Reply(client, req, http::status::bad_request, "bad path");
  auto up = integrations::ResolveMCP(deps_.vaultPath, *provider);
  if (!up) co_return co_await Reply(client, req, http::status::not_found, "404 page not found");
  auto dest = parseTarget(up->URL);
  if (!dest) co_return co_await Reply(client, req, http::status::bad_gateway, "bad upstream");

  std::string outTarget = singleJoiningSlash(dest->path, *rest);
  if (outTarget.empty()) outTarget = "/";
  if (!query.empty()) outTarget += "?" + std::string(query);
  Request out{req.method(), outTarget, 11};
  if (req.method() == http::verb::unknown) out.method_string(req.method_string());
  const auto listed = connectionTokens(req);
  for (const auto& f : req) {
    const std::string name(f.name_string());
    const std::string lower = base::ToLower(name);
    if (hopByHop(name) || listed.count(lower) || lower == "host" || lower == "authorization" || lower == "expect" ||
        beast::iequals(name, bsv(kTokenHeader)))
      continue;
    out.insert(f.name_string(), f.value());
  }
  out.set(http::field::host, dest->hostHeader);
  for (const auto& [name, value] : up->Headers) out.set(canonicalHeader(name), value);
  out.body() = std::move(req.body());
  out.keep_alive(true);
  out.prepare_payload();

  const std::string key = *provider + "\n" + (dest->tls ? "https://" : "http://") + dest->host + ":" + dest->port;
  // A kept connection the server gave up at the moment the request went
  // out fails before any answer: the request then goes once more, on a
  // new connection.
  std::unique_ptr<Stream> conn = takeIdle(key);
  bool reused = conn != nullptr;
  for (;;) {
    if (!conn) conn = co_await connectTo(deps_, *dest, *provider);
    if (!conn) co_return co_await Reply(client, req, http::status::bad_gateway, "");
    const Relayed r = co_await relay(deps_.log, client, req, *conn, out, *provider, reused);
    if (r.retry) {
      conn.reset();
      reused = false;
      continue;
    }
    if (r.reusable) putIdle(key, std::move(conn));
    co_return r.keepClient;
  }
}

std::unique_ptr<Stream> Upstreams::takeIdle(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  std::unique_ptr<Stream> out;
  const auto now = std::chrono::steady_clock::now();
  auto& q = it->second;
  while (!q.empty() && !out) {
    IdleConn c = std::move(q.back());
    q.pop_back();
    idleCount_--;
    if (now - c.since < kIdleLimit && stillIdle(*c.conn)) out = std::move(c.conn);
  }
  if (q.empty()) idle_.erase(it);
  return out;
}

void Upstreams::putIdle(const std::string& key, std::unique_ptr<Stream> conn) {
  if (deps_.closing || idleCount_ >= kIdleTotal) return;
  auto& q = idle_[key];
  if (q.size() >= kIdlePerUpstream) return;
  q.push_back(IdleConn{std::move(conn), std::chrono::steady_clock::now()});
  idleCount_++;
}

}  // namespace quenlor::mcpproxy
