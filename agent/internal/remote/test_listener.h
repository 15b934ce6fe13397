// Tests' TCP listener that greets each connection with a fixed text (an SSH
// version line, a web server's refusal, or nothing) and then closes it or
// holds it open until the listener ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenlor::remote {

class GreetingListener {
 public:
  /// Listens on addr:port (port 0: the system picks one).
  GreetingListener(const std::string& addr, int port, std::string greeting, bool hold_open)
      : greeting_(std::move(greeting)), hold_(hold_open), halt_(::eventfd(0, EFD_CLOEXEC)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("listen on " + addr + ": " + std::to_string(errno));
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GreetingListener() {
    uint64_t one = 1;
    (void)!::write(halt_, &one, sizeof one);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
    ::close(halt_);
  }
  int Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {halt_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!greeting_.empty()) (void)!::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      if (hold_) {
        held_.push_back(c);
      } else {
        ::close(c);
      }
    }
  }
  std::string greeting_;
  bool hold_;
  int halt_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace quenlor::remote
