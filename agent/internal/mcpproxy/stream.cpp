// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include "agent/internal/mcpproxy/stream.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quenlor::mcpproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

class OverTcp final : public Stream {
 public:
  explicit OverTcp(beast::tcp_stream s) : s_(std::move(s)) {}
  beast::tcp_stream& tcp() override { return s_; }

 protected:
  void readSome(asio::mutable_buffer buffer, AnyHandler handler) override {
    s_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(std::vector<asio::const_buffer> buffers, AnyHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }

 private:
  beast::tcp_stream s_;
};

class OverTls final : public Stream {
 public:
  OverTls(const asio::any_io_executor& ex, ssl::context& ctx) : s_(ex, ctx) {}
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(s_); }
  beast::ssl_stream<beast::tcp_stream>& tls() { return s_; }

 protected:
  void readSome(asio::mutable_buffer buffer, AnyHandler handler) override {
    s_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(std::vector<asio::const_buffer> buffers, AnyHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }

 private:
  beast::ssl_stream<beast::tcp_stream> s_;
};

}  // namespace

std::unique_ptr<Stream> PlainStream(tcp::socket socket) {
  return std::make_unique<OverTcp>(beast::tcp_stream(std::move(socket)));
}

struct Connector::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

Connector::Connector() : tls_(std::make_unique<Tls>()) {
  error_code ignored;
  tls_->ctx.set_default_verify_paths(ignored);
  tls_->ctx.set_verify_mode(ssl::verify_peer);
}

Connector::~Connector() = default;

awaitable<std::unique_ptr<Stream>> Connector::Connect(asio::any_io_executor ex, std::string host, std::string port,
                                                      bool tls, std::chrono::steady_clock::duration limit,
                                                      error_code& ec) {
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return nullptr;
  std::unique_ptr<Stream> out;
  OverTls* secure = nullptr;
  if (!tls) {
    out = std::make_unique<OverTcp>(beast::tcp_stream(ex));
  } else {
    auto t = std::make_unique<OverTls>(ex, tls_->ctx);
    secure = t.get();
    out = std::move(t);
  }
  beast::tcp_stream& stream = out->tcp();
  stream.expires_after(limit);
  co_await stream.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
  if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
  if (!ec && secure) {
    auto& s = secure->tls();
    error_code addr_ec;
    (void)asio::ip::make_address(host, addr_ec);
    // Names go in the server name indication; addresses may not.
    if (addr_ec && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
      ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    if (!ec) {
      s.set_verify_mode(ssl::verify_peer);
      s.set_verify_callback(ssl::host_name_verification(host));
      co_await s.async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    }
  }
  if (ec) co_return nullptr;
  co_return out;
}

}  // namespace quenlor::mcpproxy
