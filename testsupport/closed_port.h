// Test helpers: loopback ports held by this process, one where nothing
// answers and one that a server the test starts takes over.
#pragma once

#include <cstdint>
#include <string>

namespace quenlor::testsupport {

/// A port on 127.0.0.1 that refuses every connection: a socket bound to a
/// port the system picks that never listens. It is held for the object's
/// life, so no other program (or test running beside this one) can take
/// the port meanwhile, as it could take the port of a stopped server.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t Port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string URL() const;

 protected:
  /// shareable: SO_REUSEADDR on the held socket (see HeldPort).
  explicit ClosedPort(bool shareable);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// A loopback port for a server that the test starts in another process and
/// that binds the port itself (a dev server told "--port=N"). Held as
/// ClosedPort is, by a bound socket that never listens, but with
/// SO_REUSEADDR: Linux then lets a server that sets SO_REUSEADDR too (as
/// Python's http.server, node and most servers do) bind and listen on the
/// port while it is held, and again after that server ended, whereas no
/// other program's bind to port 0 and no outgoing connection is given it.
/// Until a server listens, connections are refused.
class HeldPort : public ClosedPort {
 public:
  HeldPort() : ClosedPort(true) {}
};

}  // namespace quenlor::testsupport
