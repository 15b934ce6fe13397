// Test helper: an address on this computer where nothing answers.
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

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

/// A loopback port that was free a moment ago, for a server that the test
/// starts in another process (which must bind it itself). Another program
/// can take it meanwhile; tests that can pass a bound socket should.
int FreePort();

}  // namespace quenlor::testsupport
