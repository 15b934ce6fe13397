// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include "agent/internal/mcpproxy/mcpproxy.h"

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/internal/mcpproxy/stream.h"
#include "agent/internal/mcpproxy/upstream.h"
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

/// One connection as the accept loop sees it.
struct Conn {
  beast::tcp_stream* stream;
  bool waiting;  ///< for a request's header: it may make room for a newer connection
  std::chrono::steady_clock::time_point since;
  bool evicted = false;  ///< cut to make room; its loop ends without an answer
};

}  // namespace

struct Server::Impl {
  base::Logger log;
  size_t maxConns = 0;
  std::chrono::milliseconds requestLimit{0};
  // Declared before the io_context: TLS streams left in the io_context's
  // pending work are destroyed with it and still use its TLS context.
  Connector connector;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // After the io_context, so that the connections it keeps go before it.
  std::optional<Upstreams> upstreams;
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
  const std::unique_ptr<Stream> stream = PlainStream(std::move(sock));
  Stream& client = *stream;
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
        if (co_await Reply(client, head, no->first, std::move(no->second))) {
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
      const bool keep = co_await upstreams->Forward(client, req);
      if (!keep || !req.keep_alive()) break;
    }
  } catch (const std::exception& e) {
    log.Warn("mcpproxy connection failed", {{"err", e.what()}});
  }
  error_code ignored;
  client.tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<bool> Reply(Stream& client, const Request& req, http::status status, std::string body) {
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

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { (void)Close(); }

base::Result<std::unique_ptr<Server>> Server::Start(std::string vault_path, base::Logger log, Options options) {
  auto impl = std::make_unique<Impl>();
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
  impl->upstreams.emplace(Upstreams::Deps{.vaultPath = std::move(vault_path),
                                          .log = impl->log,
                                          .connector = impl->connector,
                                          .executor = impl->io.get_executor(),
                                          .closing = impl->closing});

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
