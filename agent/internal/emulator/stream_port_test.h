// A stand-in for an emulator's stream server in the input tests: a port on
// 127.0.0.1 that answers connections (accepting and closing each) while
// open and refuses them while closed, so that the manager sees the emulator
// as running or not. The port is held across Close and Open (SO_REUSEADDR).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace quenlor::emulator::testing {

class StreamPort {
 public:
  /// Bound and closed; Open starts answering.
  StreamPort() { fd_ = Bind(0); }
  ~StreamPort() {
    Close();
    if (fd_ >= 0) ::close(fd_);
  }
  StreamPort(const StreamPort&) = delete;
  StreamPort& operator=(const StreamPort&) = delete;

  uint16_t port() const { return port_; }

  void Open() {
    if (thread_.joinable()) return;
    if (fd_ < 0) fd_ = Bind(port_);
    ::listen(fd_, 64);
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  /// Stops answering: the listening socket goes, and a new one is bound to
  /// the same port (not listening, so connections are refused).
  void Close() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
    fd_ = Bind(port_);
  }

 private:
  int Bind(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return fd;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// A stream port that answers from the start until it goes.
class OpenStreamPort : public StreamPort {
 public:
  OpenStreamPort() { Open(); }
};

}  // namespace quenlor::emulator::testing
