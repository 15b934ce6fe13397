// Test helper: a TCP server on a loopback address that takes one connection
// and hands it to the test's function on a thread of its own, and the echo
// that most such servers run.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace quenlor::testsupport {

/// Listens on 127.0.0.1 (or ::1 for AF_INET6) on a port the system picks,
/// takes one connection, runs the handler on it, then shuts the connection
/// down (the server ends its side). The destructor releases an accept that
/// never came and a handler still reading, and joins the thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit LoopbackServer(Handler h) : LoopbackServer(AF_INET, std::move(h)) {}
  /// With rcvbuf above 0 the connection's receive buffer is held at that size.
  LoopbackServer(int family, Handler h, int rcvbuf = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// False when the socket could not be bound or listen.
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  /// True once the connection was taken.
  bool accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

/// A handler that sends back every byte it reads until the client's end.
void EchoBack(int fd);

}  // namespace quenlor::testsupport
