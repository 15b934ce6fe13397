#include "pkg/base/resolve.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/fake_dns_test.h"

namespace quenlor::base {
namespace {

using namespace std::chrono_literals;
using Clock = Waiter::Clock;

TEST(LookupNames, NamesWhatHasANameAndNothingElse) {
  FakeDns dns(false);  // "no such name" for every question
  const std::string addrs[] = {"127.0.0.1", "not an address", "192.0.2.1"};
  auto names = LookupNames(addrs, Waiter(), {.deadline = Clock::now() + 10s, .dns_servers = dns.Servers()});
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "localhost");  // /etc/hosts
  EXPECT_EQ(names[1], std::nullopt);
  EXPECT_EQ(names[2], std::nullopt);
  EXPECT_GT(dns.queries(), 0);
}

TEST(LookupNames, StopOrDeadlineEndsLookupsNobodyAnswers) {
  FakeDns dns(true);
  const std::string addrs[] = {"127.0.0.1", "192.0.2.1"};
  Stop stop;
  Waiter waiter(stop);
  std::vector<std::optional<std::string>> names;
  std::thread looker([&] { names = LookupNames(addrs, waiter, {.dns_servers = dns.Servers()}); });
  const auto end = Clock::now() + 10s;
  while (dns.queries() == 0 && Clock::now() < end) std::this_thread::yield();
  stop.Raise();
  looker.join();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "localhost");  // answered before the stop
  EXPECT_EQ(names[1], std::nullopt);

  const auto deadline = Clock::now() + 100ms;
  auto late = LookupNames(addrs, Waiter(), {.deadline = deadline, .dns_servers = dns.Servers()});
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(late[1], std::nullopt);
}

}  // namespace
}  // namespace quenlor::base
