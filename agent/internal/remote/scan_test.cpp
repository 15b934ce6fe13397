// The networks to scan and the scan itself, in network namespaces of the
// test's own (veth pairs with private addresses), never on the machine's
// interfaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agent/internal/remote/internal.h"
#include "agent/internal/remote/test_listener.h"
#include "pkg/base/process.h"

namespace quenlor::remote {
namespace {

using namespace internal;

std::string NetnsUnavailable() {
  if (geteuid() != 0) return "network namespaces of our own need root";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) return "no ip command (iproute2)";
  return "";
}

// Runs fn on a thread of its own in a new network namespace: the sockets,
// interface listings and programs of that thread (and of the threads it
// starts) see only that namespace.
void InOwnNetns(const std::function<void()>& fn) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << errno;
      return;
    }
    fn();
  });
  t.join();
}

bool Sh(const std::string& script) {
  base::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "set -e; " + script};
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  if (!out || !out->status.ok()) {
    ADD_FAILURE() << script << ": " << (out ? out->err : out.error().message());
    return false;
  }
  return true;
}

uint32_t Addr(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

TEST(RemoteHostsIn, NetworkSizes) {
  struct {
    std::string net;
    uint32_t mask;
    size_t count;
    std::string first, last;
  } cases[] = {
      {"192.168.1.0", 0xffffff00, 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.8.0", 0xfffffc00, 1022, "192.168.8.1", "192.168.11.254"},
      {"10.0.0.0", 0xffff0000, 1024, "10.0.0.1", "10.0.4.0"},  // capped
      {"10.0.0.4", 0xfffffffc, 2, "10.0.0.5", "10.0.0.6"},
      {"10.0.0.4", 0xfffffffe, 0, "", ""},
      {"10.0.0.4", 0xffffffff, 0, "", ""},
      {"10.0.0.0", 0xff00ff00, 0, "", ""},  // not a run of leading ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.net + "/" + std::to_string(c.mask));
    auto hosts = HostsIn(Net{Addr(c.net), c.mask});
    ASSERT_EQ(hosts.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(Dotted(hosts.front()), c.first);
    EXPECT_EQ(Dotted(hosts.back()), c.last);
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end()));
  }
}

TEST(RemoteLocalNets, PrivateNetworksOfUpInterfaces) {
  if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  InOwnNetns([] {
    ASSERT_TRUE(Sh("ip link set lo up; ip addr add 10.99.0.1/8 dev lo;"
                   "ip link add qa type veth peer name qb; ip link add qc type veth peer name qd;"
                   "ip link add qe type veth peer name qf; ip link add qg type veth peer name qh;"
                   "ip addr add 10.20.30.40/8 dev qa;"       // larger than a /22: the /24 around it
                   "ip addr add 192.168.8.5/22 dev qb;"      // scanned whole
                   "ip addr add 172.16.5.4/31 dev qc;"       // no address to scan
                   "ip addr add 192.168.50.1/24 dev qd; ip addr add 192.168.50.2/24 dev qe;"  // one network twice
                   "ip addr add 198.51.100.7/24 dev qf;"     // public
                   "ip addr add 192.168.77.1/24 dev qg;"     // its interface stays down
                   "for i in qa qb qc qd qe qf; do ip link set $i up; done"));
    auto local = LocalNets();
    std::vector<std::string> nets;
    for (const Net& n : local.nets) nets.push_back(Dotted(n.addr) + "/" + std::to_string(HostsIn(n).size()));
    std::sort(nets.begin(), nets.end());
    EXPECT_EQ(nets, (std::vector<std::string>{"10.20.30.0/254", "172.16.5.4/0", "192.168.50.0/254",
                                              "192.168.50.0/254", "192.168.8.0/1022"}));
    EXPECT_EQ(local.own, (std::set<std::string>{"10.20.30.40", "172.16.5.4", "192.168.50.1", "192.168.50.2",
                                                "192.168.8.5"}));
  });
}

TEST(RemoteScan, NoPrivateNetwork) {
  if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  InOwnNetns([] {
    ASSERT_TRUE(Sh("ip link set lo up; ip addr add 10.1.1.1/24 dev lo; ip link add qa type veth peer name qb;"
                   "ip addr add 198.51.100.7/24 dev qa; ip link set qa up; ip link set qb up"));
    base::Stop stop;
    auto r = Scan(stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "this computer isn't on a local network");
  });
}

// One /24 with SSH servers, a web server, a silent one and the computer's
// own address; the servers listen on addresses of the loopback interface,
// which the scan does not count as the computer's own.
TEST(RemoteScan, FindsSSHServersSortedAndStopsAtTheLimit) {
  if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  InOwnNetns([] {
    ASSERT_TRUE(Sh("ip link set lo up; ip link add qa type veth peer name qb; ip addr add 10.77.0.1/24 dev qa;"
                   "ip link set qa up; ip link set qb up;"
                   "for a in 9 10 11 12 200; do ip addr add 10.77.0.$a/32 dev lo; done"));
    const std::string debian = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3";
    const std::string longer = "SSH-2.0-" + std::string(292, 'x');
    std::vector<std::unique_ptr<GreetingListener>> ls;
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.10", 22, longer + "\r\n", false));
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.9", 2222, "  " + debian + "  \r\nmore\r\n", false));
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.9", 22, debian + "\r\n", true));
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.11", 22, "HTTP/1.0 400 Bad Request\r\n", false));
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.12", 22, "", true));  // says nothing
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.200", 22222, "SSH-2.0-dropbear_2022.83\r\n", false));
    ls.push_back(std::make_unique<GreetingListener>("10.77.0.1", 22, debian + "\r\n", false));  // own address

    auto local = LocalNets();
    ASSERT_EQ(local.nets.size(), 1u);
    base::Stop stop;
    auto r = ScanNets(stop, local.nets, local.own);
    EXPECT_FALSE(r.err);
    std::vector<std::string> got;
    for (const Found& f : r.found) got.push_back(f.Host + ":" + std::to_string(f.Port) + " " + f.OS);
    EXPECT_EQ(got, (std::vector<std::string>{"10.77.0.9:22 Debian", "10.77.0.9:2222 Debian", "10.77.0.10:22 ",
                                             "10.77.0.200:22222 Linux (Dropbear)"}));
    ASSERT_EQ(r.found.size(), 4u);
    EXPECT_EQ(r.found[0].Banner, debian);
    EXPECT_EQ(r.found[1].Banner, debian);
    EXPECT_EQ(r.found[2].Banner, longer.substr(0, 200));

    // A limit that ends mid-scan still gives what was found, with its error.
    base::DeadlineStop limit(base::Stop(), std::chrono::milliseconds(1200));
    auto start = std::chrono::steady_clock::now();
    auto cut = ScanNets(limit.stop(), local.nets, local.own);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_TRUE(cut.err);
    EXPECT_EQ(cut.err->message(), "context deadline exceeded");
    ASSERT_GE(cut.found.size(), 2u);
    EXPECT_EQ(cut.found[0].Host + ":" + std::to_string(cut.found[0].Port), "10.77.0.9:22");
    for (const Found& f : cut.found) EXPECT_NE(f.Host, "10.77.0.200");
  });
}

}  // namespace
}  // namespace quenlor::remote
