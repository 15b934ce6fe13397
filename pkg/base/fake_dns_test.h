// Test helper of pkg/base: a DNS server on loopback for the lookup tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/waiter.h"

namespace quenlor::base {

/// A DNS server on 127.0.0.1 that answers every query "no such name", or
/// (silent) reads and drops them.
class FakeDns {
 public:
  explicit FakeDns(bool silent) : silent_(silent), waiter_(stop_) {
    fd_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDns() {
    stop_.Raise();
    thread_.join();
  }
  std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (waiter_.Wait(fd_.get(), POLLIN) == Wake::kReady) {
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      ++queries_;
      if (silent_) continue;
      // The header and the question, flagged as an answer with rcode 3.
      size_t end = 12;
      while (end < static_cast<size_t>(n) && q[end] != 0) end += q[end] + 1;
      end += 5;
      if (end > static_cast<size_t>(n)) continue;
      q[2] |= 0x80;
      q[3] = 0x80 | 3;
      for (int i = 6; i < 12; ++i) q[i] = 0;
      ::sendto(fd_.get(), q, end, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  const bool silent_;
  Stop stop_;
  Waiter waiter_;
  Fd fd_;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace quenlor::base
