#include "agent/internal/signal/transport.h"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quenlor::signal::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

template <typename Next>
class WebsocketSocket final : public Socket {
 public:
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

  template <typename... A>
  explicit WebsocketSocket(asio::io_context& io, A&... tls) : resolver_(io), ws_(io, tls...) {}

  void Dial(const DialTarget& t, std::function<void(error_code, DialAnswer)> done) override {
    target_ = t;
    done_dial_ = std::move(done);
    resolver_.async_resolve(target_.host, target_.port, [this](error_code ec, tcp::resolver::results_type found) {
      if (ec) return finishDial(ec);
      asio::async_connect(beast::get_lowest_layer(ws_), found, [this](error_code ec, const tcp::endpoint&) {
        if (ec) return finishDial(ec);
        error_code ignored;
        beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
        if constexpr (kTLS) {
          auto& stream = ws_.next_layer();
          error_code not_ip;
          asio::ip::make_address(target_.host, not_ip);
          // Server names go out for names only; an address is never one.
          if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str()))
            return finishDial(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
          stream.set_verify_mode(ssl::verify_peer);
          stream.set_verify_callback(ssl::host_name_verification(target_.host));
          stream.async_handshake(ssl::stream_base::client, [this](error_code ec) {
            if (ec) return finishDial(ec);
            upgrade();
          });
        } else {
          upgrade();
        }
      });
    });
  }

  void SetReadLimit(uint64_t bytes) override { ws_.read_message_max(bytes); }

  void Read(std::string* out, std::function<void(error_code, bool)> done) override {
    ws_.async_read(in_, [this, out, done = std::move(done)](error_code ec, size_t) {
      if (!ec) *out = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      done(ec, ws_.got_binary());
    });
  }

  void Write(const std::string& data, std::function<void(error_code)> done) override {
    ws_.binary(true);
    ws_.async_write(asio::buffer(data), [done = std::move(done)](error_code ec, size_t) { done(ec); });
  }

  void Close(std::function<void(error_code)> done) override {
    ws_.async_close(websocket::close_code::normal, std::move(done));
  }

  void Abort() override {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  int PeerCloseCode() const override { return ws_.reason().code; }

 private:
  void upgrade() {
    answer_.result(0u);  // stays 0 unless an answer is read
    ws_.async_handshake(answer_, target_.host_header, target_.target, [this](error_code ec) { finishDial(ec); });
  }

  void finishDial(error_code ec) {
    DialAnswer a;
    if (answer_.result_int() != 0) {
      a.status = static_cast<int>(answer_.result_int());
      a.date = std::string(answer_[http::field::date]);
    }
    auto done = std::move(done_dial_);
    done(ec, std::move(a));
  }

  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  DialTarget target_;
  websocket::response_type answer_{http::status::unknown, 11};
  std::function<void(error_code, DialAnswer)> done_dial_;
  beast::flat_buffer in_;
};

}  // namespace

std::unique_ptr<Socket> NewSocket(asio::io_context& io, asio::ssl::context* tls, bool use_tls) {
  if (use_tls) return std::make_unique<WebsocketSocket<ssl::stream<tcp::socket>>>(io, *tls);
  return std::make_unique<WebsocketSocket<tcp::socket>>(io);
}

std::string IOText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] += 'a' - 'A';
  return m;
}

}  // namespace quenlor::signal::detail
