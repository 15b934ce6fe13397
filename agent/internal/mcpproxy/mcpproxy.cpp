// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include "agent/internal/mcpproxy/mcpproxy.h"

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "agent/internal/integrations/mcp.h"
#include "agent/internal/mcpproxy/stream.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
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
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

/// The largest request body an assistant may send (MCP messages are small).
constexpr uint64_t kMaxRequestBody = 64ull << 20;
/// Of a refused request's body, what is read and dropped before the close,
/// so that a client still sending it sees the answer rather than a reset.
constexpr size_t kDrainBytes = 64u << 10;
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

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

bool equalSecret(std::string_view got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

/// The most connections served at once under a limit of nofile open
/// descriptors (each answer also holds one towards the MCP server).
size_t connectionCap(uint64_t nofile) { return static_cast<size_t>(std::clamp<uint64_t>(nofile / 8, 4, 256)); }

size_t defaultConnectionCap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return connectionCap(1 << 20);
  return connectionCap(rl.rlim_cur);
}

struct IdleConn {
  std::unique_ptr<Stream> conn;
  std::chrono::steady_clock::time_point since;
};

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

/// One connection as the accept loop sees it.
struct Conn {
  beast::tcp_stream* stream;
  bool waiting;  ///< for a request's header: it may make room for a newer connection
  std::chrono::steady_clock::time_point since;
  bool evicted = false;  ///< cut to make room; its loop ends without an answer
};

}  // namespace

struct Server::Impl {
  std::string vaultPath;
  base::Logger log;
  size_t maxConns = 0;
  std::chrono::milliseconds requestLimit{0};
  // Declared before the io_context: TLS streams left in the io_context's
  // pending work are destroyed with it and still use its TLS context.
  Connector connector;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Idle connections to the MCP servers by provider and address, the most
  // recently used last; only the io thread touches them. After the
  // io_context, so that they go before it.
  std::map<std::string, std::deque<IdleConn>> idle;
  size_t idleCount = 0;
  std::string base;
  std::string token;
  uint16_t port = 0;
  std::set<std::string> hosts;  ///< the Host values answered, lower case
  std::thread thread;
  std::atomic<bool> closing{false};
  std::once_flag closeOnce;
  // The connections being served; only the io thread touches them.
  std::list<Conn> conns;
  size_t evicted = 0;           ///< entries cut and not yet gone
  asio::steady_timer room{io};  ///< cancelled whenever room may have come

  size_t live() const { return conns.size() - evicted; }
  /// Whether a new connection can be taken: below the cap, or one waits
  /// for a header and can make room.
  bool hasRoom() const {
    if (live() < maxConns) return true;
    return std::any_of(conns.begin(), conns.end(), [](const Conn& c) { return c.waiting && !c.evicted; });
  }
  /// At the cap, cuts the connection that has waited longest for a header.
  void makeRoom() {
    if (live() < maxConns) return;
    Conn* oldest = nullptr;
    for (Conn& c : conns)
      if (c.waiting && !c.evicted && (!oldest || c.since < oldest->since)) oldest = &c;
    if (!oldest) return;
    oldest->evicted = true;
    evicted++;
    // One not started yet sees the mark when it starts.
    if (!oldest->stream) return;
    error_code ignored;
    oldest->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    oldest->stream->cancel();
  }

  /// Waits until hasRoom holds.
  awaitable<void> waitForRoom(bool& warned);
  awaitable<void> acceptLoop();
  awaitable<void> serveConn(tcp::socket sock, std::list<Conn>::iterator self);
  /// The refusal for a request whose header names another host or lacks
  /// the secret; none when it may go on.
  std::optional<std::pair<http::status, std::string>> refusal(const http::request<http::string_body>& req) const;
  /// Answers one request; false when the connection must not be reused.
  awaitable<bool> handleMCP(Stream& client, http::request<http::string_body>& req);
  awaitable<bool> reply(Stream& client, const http::request<http::string_body>& req, http::status status,
                        std::string body);
  /// A new connection to the server; none (the failure logged) when it
  /// can't be made.
  awaitable<std::unique_ptr<Stream>> connectUpstream(const Target& dest, const std::string& provider);
  /// An idle connection under key that is still usable, if any.
  std::unique_ptr<Stream> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<Stream> conn);
  awaitable<Relayed> relay(Stream& client, const http::request<http::string_body>& req, Stream& up,
                           http::request<http::string_body>& out, const std::string& provider, bool reused);
  void upstreamError(const std::string& provider, const error_code& ec) {
    log.Warn("mcpproxy upstream error", {{"provider", provider}, {"err", ec.message()}});
  }
};

awaitable<void> Server::Impl::waitForRoom(bool& warned) {
  // While every connection is answering, new ones wait (in the listen
  // queue, or the one just taken) until one ends or goes back to waiting
  // for a header.
  while (!hasRoom() && !closing) {
    if (!warned) log.Warn("mcpproxy is at its connection cap; new connections wait", {{"cap", maxConns}});
    warned = true;
    room.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await room.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> Server::Impl::acceptLoop() {
  using namespace std::chrono_literals;
  asio::steady_timer retry(io);
  auto backoff = 5ms;
  bool warned = false, warnedFull = false;
  for (;;) {
    co_await waitForRoom(warnedFull);
    if (closing) co_return;
    error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (closing) co_return;
    if (ec) {
      // Out of descriptors or memory for a moment (or a connection that
      // went before it was taken): try again a little later, never give
      // the port up.
      if (!warned) log.Warn("mcpproxy cannot accept for now", {{"err", ec.message()}});
      warned = true;
      retry.expires_after(backoff);
      co_await retry.async_wait(asio::redirect_error(use_awaitable, ec));
      if (closing) co_return;
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    warned = false;
    backoff = 5ms;
    // The connections may all have started answering meanwhile.
    co_await waitForRoom(warnedFull);
    if (closing) co_return;
    warnedFull = false;
    makeRoom();
    auto self = conns.insert(conns.end(), Conn{nullptr, true, std::chrono::steady_clock::now()});
    asio::co_spawn(io, serveConn(std::move(sock), self), asio::detached);
  }
}

std::optional<std::pair<http::status, std::string>> Server::Impl::refusal(
    const http::request<http::string_body>& req) const {
  // A page in a browser can reach 127.0.0.1 under a name of its own (DNS
  // rebinding); its requests name that host, never ours.
  if (!hosts.count(base::ToLower(std::string(req[http::field::host])))) {
    return std::pair{http::status::forbidden, std::string("forbidden host")};
  }
  if (!equalSecret(sv(req[bsv(kTokenHeader)]), token)) {
    return std::pair{http::status::unauthorized, std::string("missing or wrong proxy token")};
  }
  return std::nullopt;
}

awaitable<void> Server::Impl::serveConn(tcp::socket sock, std::list<Conn>::iterator self) {
  // Answers go out in pieces (the header, then each piece of the body);
  // waiting to merge them would hold every answer back by the peer's
  // delayed acknowledgement.
  error_code nd;
  sock.set_option(tcp::no_delay(true), nd);
  std::unique_ptr<Stream> conn = PlainStream(std::move(sock));
  Stream& client = *conn;
  self->stream = &client.tcp();
  struct Leave {
    Impl& impl;
    std::list<Conn>::iterator it;
    ~Leave() {
      // At the close the io_context destroys what is left; the list may
      // be gone by then.
      if (impl.closing) return;
      if (it->evicted) impl.evicted--;
      impl.conns.erase(it);
      impl.room.cancel();
    }
  } leave{*this, self};
  beast::flat_buffer buf;
  try {
    while (!self->evicted) {
      self->waiting = true;
      self->since = std::chrono::steady_clock::now();
      if (live() >= maxConns) room.cancel();  // it can make room now
      error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      client.tcp().expires_after(requestLimit);
      co_await http::async_read_header(client, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec || self->evicted) break;
      self->waiting = false;
      // Host and secret first: nothing of a stranger's body is read.
      if (auto no = refusal(parser.get())) {
        http::request<http::string_body> head = parser.get();
        head.keep_alive(false);
        if (co_await reply(client, head, no->first, std::move(no->second))) {
          client.tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
          std::array<char, 16384> sink{};
          for (size_t n = 0; n < kDrainBytes && !ec;) {
            n += co_await client.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
          }
        }
        break;
      }
      // The whole body is read before it is forwarded; a client that waits
      // for leave to send it gets it at once.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        co_await http::async_write(client, cont, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      client.tcp().expires_after(requestLimit);
      co_await http::async_read(client, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      // The answer may stream for as long as the server sends.
      client.tcp().expires_never();
      http::request<http::string_body> req = parser.release();
      const bool keep = co_await handleMCP(client, req);
      if (!keep || !req.keep_alive()) break;
    }
  } catch (const std::exception& e) {
    log.Warn("mcpproxy connection failed", {{"err", e.what()}});
  }
  error_code ignored;
  client.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<bool> Server::Impl::reply(Stream& client, const http::request<http::string_body>& req,
                                    http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  if (!body.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    body += "\n";
  }
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  error_code ec;
  co_await http::async_write(client, res, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<bool> Server::Impl::handleMCP(Stream& client, http::request<http::string_body>& req) {
  const std::string_view target = sv(req.target());
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  const ProviderPath split = splitProviderPath(path);
  auto provider = base::PercentDecode(split.provider);
  if (!provider || provider->empty()) co_return co_await reply(client, req, http::status::not_found, "404 page not found");
  auto rest = normalizeRest(split.rest);
  if (!rest) co_return co_await reply(client, req, http::status::bad_request, "bad path");
  auto up = integrations::ResolveMCP(vaultPath, *provider);
  if (!up) co_return co_await reply(client, req, http::status::not_found, "404 page not found");
  auto dest = parseTarget(up->URL);
  if (!dest) co_return co_await reply(client, req, http::status::bad_gateway, "bad upstream");

  std::string outTarget = singleJoiningSlash(dest->path, *rest);
  if (outTarget.empty()) outTarget = "/";
  if (!query.empty()) outTarget += "?" + std::string(query);
  http::request<http::string_body> out{req.method(), outTarget, 11};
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
    if (!conn) conn = co_await connectUpstream(*dest, *provider);
    if (!conn) co_return co_await reply(client, req, http::status::bad_gateway, "");
    const Relayed r = co_await relay(client, req, *conn, out, *provider, reused);
    if (r.retry) {
      conn.reset();
      reused = false;
      continue;
    }
    if (r.reusable) putIdle(key, std::move(conn));
    co_return r.keepClient;
  }
}

std::unique_ptr<Stream> Server::Impl::takeIdle(const std::string& key) {
  auto it = idle.find(key);
  if (it == idle.end()) return nullptr;
  std::unique_ptr<Stream> out;
  const auto now = std::chrono::steady_clock::now();
  auto& q = it->second;
  while (!q.empty() && !out) {
    IdleConn c = std::move(q.back());
    q.pop_back();
    idleCount--;
    if (now - c.since < kIdleLimit && stillIdle(*c.conn)) out = std::move(c.conn);
  }
  if (q.empty()) idle.erase(it);
  return out;
}

void Server::Impl::putIdle(const std::string& key, std::unique_ptr<Stream> conn) {
  if (closing || idleCount >= kIdleTotal) return;
  auto& q = idle[key];
  if (q.size() >= kIdlePerUpstream) return;
  q.push_back(IdleConn{std::move(conn), std::chrono::steady_clock::now()});
  idleCount++;
}

awaitable<std::unique_ptr<Stream>> Server::Impl::connectUpstream(const Target& dest, const std::string& provider) {
  error_code ec;
  auto c = co_await connector.Connect(io.get_executor(), dest.host, dest.port, dest.tls, kUpstreamHeaderLimit, ec);
  if (ec) upstreamError(provider, ec);
  co_return c;
}

awaitable<Relayed> Server::Impl::relay(Stream& client, const http::request<http::string_body>& req,
                                       Stream& up, http::request<http::string_body>& out, const std::string& provider,
                                       bool reused) {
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
    upstreamError(provider, ec);
    co_return Relayed{.keepClient = co_await reply(client, req, http::status::bad_gateway, "")};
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

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

base::Result<std::unique_ptr<Server>> Server::Start(std::string vault_path, base::Logger log, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->vaultPath = std::move(vault_path);
  impl->log = log.handler() ? std::move(log) : base::DefaultLogger();
  impl->maxConns = options.max_connections ? options.max_connections : defaultConnectionCap();
  impl->requestLimit = options.request_limit;
  auto token = base::RandomHex(32);
  if (!token) return base::Fail("mcpproxy listen: no random source for the proxy's secret");
  impl->token = std::move(*token);
  error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("mcpproxy listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return base::Fail("mcpproxy listen: " + ec.message());
  const std::string port = std::to_string(impl->port);
  impl->base = "http://127.0.0.1:" + port;
  impl->hosts = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};

  asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    base::SetThreadName("mcpproxy.io");
    raw->io.run();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::BaseURL() const { return impl_->base; }
uint16_t Server::Port() const { return impl_->port; }
const std::string& Server::Token() const { return impl_->token; }

base::Status Server::Close() {
  std::call_once(impl_->closeOnce, [this] {
    impl_->closing = true;
    asio::post(impl_->io, [this] {
      error_code ignored;
      impl_->acceptor.close(ignored);
      impl_->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
  });
  return base::Ok();
}

}  // namespace quenlor::mcpproxy
