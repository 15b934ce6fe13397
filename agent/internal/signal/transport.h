// One websocket connection over Beast, plain or TLS, behind one interface so
// that the connection logic is written once. Internal to the package; with
// session.h, which includes it, the only header of the package that
// includes Asio.
#pragma once

// Boost 1.74's Asio misses this include under C++23 with g++ 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quenlor::signal::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

/// Where to dial: resolved as host and port; host_header and target go
/// into the upgrade request.
struct DialTarget {
  bool tls = false;
  std::string host;  ///< without brackets
  std::string port;
  std::string host_header;
  std::string target;  ///< path and query
};

/// What the upgrade answer said.
struct DialAnswer {
  std::string date;  ///< its Date header, "" when none
  int status = 0;    ///< its HTTP status, 0 when no answer came
};

/// One websocket connection. Every member is called on the io_context's one
/// thread, and every completion runs there. At most one Read, one Write and
/// one Close may be pending at a time; Abort ends all of them.
class Socket {
 public:
  virtual ~Socket() = default;
  /// Resolves, connects, does the TLS handshake when asked (verifying the
  /// certificate against the host) and upgrades.
  virtual void Dial(const DialTarget& t, std::function<void(error_code, DialAnswer)> done) = 0;
  virtual void SetReadLimit(uint64_t bytes) = 0;
  /// Reads one whole message into *out.
  virtual void Read(std::string* out, std::function<void(error_code, bool binary)> done) = 0;
  /// Writes data (which must stay alive until done) as one binary message.
  virtual void Write(const std::string& data, std::function<void(error_code)> done) = 0;
  /// Sends a close frame with status 1000 and waits for the peer's.
  virtual void Close(std::function<void(error_code)> done) = 0;
  /// Closes the TCP connection at once; pending operations fail.
  virtual void Abort() = 0;
  /// The status of the close frame the peer sent, 0 when none came.
  virtual int PeerCloseCode() const = 0;
};

/// A connection on io; tls is required for wss targets (and may be null otherwise).
std::unique_ptr<Socket> NewSocket(asio::io_context& io, asio::ssl::context* tls, bool use_tls);

/// The library's wording of ec, as a sentence that reads on after a colon.
std::string IOText(const error_code& ec);

}  // namespace quenlor::signal::detail
