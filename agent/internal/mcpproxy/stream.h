// The proxy's connections as byte streams: one from an assistant, or one to
// an MCP server over plain TCP or TLS, all behind the one type Stream.
// Beast's HTTP reads and writes are then compiled once for every kind of
// connection, and each kind's own socket operations once, in stream.cpp,
// for the one handler type AnyHandler. Private to the package.
#pragma once

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace quenlor::mcpproxy {

/// A completion handler of any type for void(error_code, size_t), with the
/// executor and the continuation hint of the one it holds, so that the
/// operation it is handed to completes as it would with that one. Move-only;
/// called at most once.
class AnyHandler {
 public:
  using executor_type = boost::asio::any_io_executor;

  /// fallback: the executor of the I/O object, for a handler without one.
  template <class H>
  AnyHandler(H&& h, const executor_type& fallback)
      : ex_(boost::asio::get_associated_executor(h, fallback)),
        cont_(continues(h)),
        held_(std::make_unique<Held<std::decay_t<H>>>(std::forward<H>(h))) {}

  executor_type get_executor() const noexcept { return ex_; }
  void operator()(const boost::system::error_code& ec, std::size_t n) { held_.release()->invoke(ec, n); }
  friend bool asio_handler_is_continuation(AnyHandler* h) { return h->cont_; }

 private:
  struct Base {
    virtual ~Base() = default;
    /// Frees itself, then calls the handler (Asio's order: a handler's
    /// memory goes before it is called).
    virtual void invoke(const boost::system::error_code& ec, std::size_t n) = 0;
  };
  template <class H>
  struct Held final : Base {
    template <class T>
    explicit Held(T&& t) : h(std::forward<T>(t)) {}
    void invoke(const boost::system::error_code& ec, std::size_t n) override {
      H local(std::move(h));
      delete this;
      local(ec, n);
    }
    H h;
  };
  template <class H>
  static bool continues(H& h) {
    using boost::asio::asio_handler_is_continuation;
    return asio_handler_is_continuation(std::addressof(h));
  }

  executor_type ex_;
  bool cont_;
  std::unique_ptr<Base> held_;
};

/// A connection's bytes, as Beast's AsyncReadStream and AsyncWriteStream.
/// Reads take one buffer (as Beast's HTTP reads and the proxy give them),
/// writes any buffer sequence.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  virtual ~Stream() = default;
  /// The TCP stream underneath: its socket and its timeouts.
  virtual boost::beast::tcp_stream& tcp() = 0;
  executor_type get_executor() { return tcp().get_executor(); }

  template <class MutableBuffer, class Token>
  BOOST_ASIO_INITFN_RESULT_TYPE(Token, void(error_code, std::size_t))
  async_read_some(const MutableBuffer& buffer, Token&& token) {
    static_assert(std::is_convertible_v<const MutableBuffer&, boost::asio::mutable_buffer>,
                  "Stream reads into one buffer");
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto&& handler, boost::asio::mutable_buffer b) {
          readSome(b, AnyHandler(std::move(handler), get_executor()));
        },
        token, boost::asio::mutable_buffer(buffer));
  }

  template <class ConstBuffers, class Token>
  BOOST_ASIO_INITFN_RESULT_TYPE(Token, void(error_code, std::size_t))
  async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto&& handler, std::vector<boost::asio::const_buffer> b) {
          writeSome(std::move(b), AnyHandler(std::move(handler), get_executor()));
        },
        token,
        std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                               boost::asio::buffer_sequence_end(buffers)));
  }

 protected:
  virtual void readSome(boost::asio::mutable_buffer buffer, AnyHandler handler) = 0;
  virtual void writeSome(std::vector<boost::asio::const_buffer> buffers, AnyHandler handler) = 0;
};

/// An accepted connection as a Stream.
std::unique_ptr<Stream> PlainStream(boost::asio::ip::tcp::socket socket);

/// Makes the connections to the MCP servers: resolving, connecting with
/// Nagle off, and for TLS the server name indication (for names, not
/// addresses) and the peer verified against the system's trusted roots
/// and the host. Streams it made must go before it.
class Connector {
 public:
  Connector();
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  /// A new connection to host:port on ex, connected and, with tls,
  /// handshaken, all within limit; none, with ec set, when it fails.
  boost::asio::awaitable<std::unique_ptr<Stream>> Connect(boost::asio::any_io_executor ex, std::string host,
                                                          std::string port, bool tls,
                                                          std::chrono::steady_clock::duration limit,
                                                          boost::system::error_code& ec);

 private:
  struct Tls;
  std::unique_ptr<Tls> tls_;
};

}  // namespace quenlor::mcpproxy
