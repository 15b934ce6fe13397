#include "pkg/base/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "pkg/base/fake_dns_test.h"
#include "testsupport/closed_port.h"
#include "testsupport/stalled_listener.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;
using Clock = Waiter::Clock;

template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds limit = 10s) {
  const Stop never;
  const auto end = Clock::now() + limit;
  while (!f()) {
    if (Clock::now() >= end) return false;
    never.WaitFor(1ms);
  }
  return true;
}

/// A listener on a loopback address; family AF_INET6 gives ::1.
struct Listener {
  Fd fd;
  int port = 0;
  explicit Listener(int family = AF_INET) {
    fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if (::bind(fd.get(), sa, len) != 0 || ::listen(fd.get(), 0) != 0 || ::getsockname(fd.get(), sa, &len) != 0) return;
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
};

TEST(DialTCP, ConnectsByAddressOrName) {
  Listener v4, v6(AF_INET6);
  ASSERT_NE(v4.port, 0);
  struct Case {
    std::string host;
    int port;
  };
  std::vector<Case> cases = {{"127.0.0.1", v4.port}, {"localhost", v4.port}};
  if (v6.port != 0) cases.push_back({"[::1]", v6.port});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto fd = DialTCP(c.host, c.port, {.deadline = Clock::now() + 10s});
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_TRUE(fd->valid());
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    Fd taken(::accept4(c.host == "[::1]" ? v6.fd.get() : v4.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(taken.valid());
  }
  auto nb = DialTCP("127.0.0.1", v4.port, {.nonblocking = true});
  ASSERT_TRUE(nb) << nb.error().message();
  EXPECT_NE(::fcntl(nb->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(DialTCP, ErrorsSayWhatFailed) {
  testsupport::ClosedPort closed;
  auto refused = DialTCP("127.0.0.1", closed.Port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial 127.0.0.1:" + std::to_string(closed.Port()) + ": connect: connection refused");
  ASSERT_TRUE(refused.error().Is(kDialConnect));
  EXPECT_EQ(refused.error().Find(kDialConnect)->code(), ECONNREFUSED);
  EXPECT_TRUE(refused.error().Is(kDialConnectCall));

  FakeDns dns(false);
  auto unknown = DialTCP("nosuch.test", 80, {.deadline = Clock::now() + 10s, .dns_servers = dns.Servers()});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "dial nosuch.test:80: lookup nosuch.test: no such host");
  ASSERT_TRUE(unknown.error().Is(kDialNoHost));
  EXPECT_EQ(unknown.error().Find(kDialNoHost)->code(), EAI_NONAME);
}

TEST(DialTCP, DeadlineEndsAConnectNobodyAnswers) {
  testsupport::StalledListener full;
  ASSERT_NE(full.Port(), 0);
  const auto deadline = Clock::now() + 200ms;
  auto r = DialTCP("127.0.0.1", full.Port(), {.deadline = deadline});
  ASSERT_FALSE(r);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(r.error().message(), "dial 127.0.0.1:" + std::to_string(full.Port()) + ": i/o timeout");
  EXPECT_TRUE(r.error().Is(kDialTimeout));
  EXPECT_FALSE(r.error().Is(kDialLookup));
}

TEST(DialTCP, StopEndsAConnectAtOnce) {
  testsupport::StalledListener full;
  ASSERT_NE(full.Port(), 0);
  Stop stop;
  Result<Fd> r;
  std::thread dialer([&] { r = DialTCP("127.0.0.1", full.Port(), {.stop = &stop}); });
  ASSERT_TRUE(WaitUntil([&] { return full.Waiting() == 1; }));
  stop.Raise();
  dialer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial 127.0.0.1:" + std::to_string(full.Port()) + ": canceled");
  EXPECT_TRUE(r.error().Is(kDialCanceled));

  auto raised = DialTCP("127.0.0.1", full.Port(), {.stop = &stop});
  ASSERT_FALSE(raised);
  EXPECT_TRUE(raised.error().Is(kDialCanceled));
}

TEST(DialTCP, StopOrDeadlineEndsALookupNobodyAnswers) {
  FakeDns dns(true);
  Stop stop;
  Result<Fd> r;
  std::thread dialer([&] { r = DialTCP("silent.test", 80, {.stop = &stop, .dns_servers = dns.Servers()}); });
  ASSERT_TRUE(WaitUntil([&] { return dns.queries() > 0; }));
  stop.Raise();
  dialer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial silent.test:80: canceled");
  EXPECT_TRUE(r.error().Is(kDialCanceled));

  const auto deadline = Clock::now() + 200ms;
  auto late = DialTCP("silent.test", 80, {.deadline = deadline, .dns_servers = dns.Servers()});
  ASSERT_FALSE(late);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(late.error().message(), "dial silent.test:80: lookup silent.test: i/o timeout");
  EXPECT_TRUE(late.error().Is(kDialTimeout));
  EXPECT_TRUE(late.error().Is(kDialLookup));
}

}  // namespace
}  // namespace quenlor::base
