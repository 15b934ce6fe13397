// The remote computers' scan of one /24 with three ports (762 attempts) in a
// network namespace of the benchmark's own, beside an anchor on the same
// work: nmap is not installed here, so the anchor is a bare non-blocking
// connect loop in plain C++ (one thread, poll) with the same concurrency (96
// attempts in flight) and the same limits (600 ms per connect, 1.5 s per
// banner). Four addresses of the /24 answer with SSH version lines; the rest
// never answer, so both sides spend most of their time in the connect limit.
// Needs root (unshare -n) and the ip command.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/remote/internal.h"

namespace {

using namespace quenlor::remote;
using Clock = std::chrono::steady_clock;

const char* kListeners[][2] = {{"10.88.0.20", "22"}, {"10.88.0.21", "2222"}, {"10.88.0.50", "22"}, {"10.88.0.50", "22222"}};

double g_ours = 0, g_anchor = 0;
size_t g_found_ours = 0, g_found_anchor = 0;

// Listeners that greet every connection with an SSH version line.
void ServeBanners() {
  for (auto& l : kListeners) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(l[1])));
    ::inet_pton(AF_INET, l[0], &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
      std::fprintf(stderr, "listen %s:%s failed\n", l[0], l[1]);
      std::exit(1);
    }
    std::thread([fd] {
      const char banner[] = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (void)!::send(c, banner, sizeof banner - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    }).detach();
  }
}

struct Attempt {
  int fd = -1;
  bool connected = false;
  Clock::time_point deadline;
  std::string got;
};

// The anchor: the same targets in the same order, 96 at a time.
size_t AnchorScan(const std::vector<uint32_t>& hosts) {
  std::vector<std::pair<uint32_t, int>> targets;
  for (uint32_t h : hosts) {
    for (int p : {22, 2222, 22222}) targets.emplace_back(h, p);
  }
  size_t next = 0, found = 0;
  std::vector<Attempt> live;
  auto start_one = [&] {
    auto [h, p] = targets[next++];
    Attempt a;
    a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    sa.sin_addr.s_addr = htonl(h);
    int rc = ::connect(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(a.fd);
      return;
    }
    a.connected = rc == 0;
    a.deadline = Clock::now() + (a.connected ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(600));
    live.push_back(std::move(a));
  };
  while (next < targets.size() || !live.empty()) {
    while (live.size() < 96 && next < targets.size()) start_one();
    std::vector<pollfd> pfds;
    auto now = Clock::now();
    int wait = 1000;
    for (auto& a : live) {
      pfds.push_back({a.fd, static_cast<short>(a.connected ? POLLIN : POLLOUT), 0});
      wait = std::min<int>(wait, std::max<int>(0, std::chrono::duration_cast<std::chrono::milliseconds>(a.deadline - now).count() + 1));
    }
    ::poll(pfds.data(), pfds.size(), wait);
    now = Clock::now();
    std::vector<Attempt> keep;
    for (size_t i = 0; i < live.size(); ++i) {
      Attempt& a = live[i];
      bool done = false;
      if (pfds[i].revents && !a.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          a.connected = true;
          a.deadline = now + std::chrono::milliseconds(1500);
        } else {
          done = true;
        }
      } else if (pfds[i].revents && a.connected) {
        char buf[512];
        ssize_t n = ::recv(a.fd, buf, sizeof buf, 0);
        if (n > 0) a.got.append(buf, static_cast<size_t>(n));
        if (n <= 0 || a.got.find('\n') != std::string::npos) {
          if (a.got.rfind("SSH-", 0) == 0) ++found;
          done = true;
        }
      }
      if (!done && now >= a.deadline) done = true;
      if (done) {
        ::close(a.fd);
      } else {
        keep.push_back(std::move(a));
      }
    }
    live.swap(keep);
  }
  return found;
}

internal::LocalNetworks Local() { return internal::LocalNets(); }

void BM_RemoteScan(benchmark::State& state) {
  auto local = Local();
  for (auto _ : state) {
    quenlor::base::Stop stop;
    auto t0 = Clock::now();
    auto r = internal::ScanNets(stop, local.nets, local.own);
    g_ours = std::chrono::duration<double>(Clock::now() - t0).count();
    g_found_ours = r.found.size();
  }
}

void BM_ConnectLoopAnchor(benchmark::State& state) {
  auto local = Local();
  std::vector<uint32_t> hosts;
  for (uint32_t h : internal::HostsIn(local.nets.at(0))) {
    if (!local.own.count(internal::Dotted(h))) hosts.push_back(h);
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    g_found_anchor = AnchorScan(hosts);
    g_anchor = std::chrono::duration<double>(Clock::now() - t0).count();
  }
}

BENCHMARK(BM_RemoteScan)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectLoopAnchor)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_remote_scan needs root to make a network namespace of its own\n");
    return 1;
  }
  if (std::system("set -e; ip link set lo up; ip link add qa type veth peer name qb;"
                  "ip addr add 10.88.0.1/24 dev qa; ip link set qa up; ip link set qb up;"
                  "for a in 20 21 50; do ip addr add 10.88.0.$a/32 dev lo; done") != 0) {
    std::fprintf(stderr, "setting up the namespace failed\n");
    return 1;
  }
  ServeBanners();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("found: scan %zu, anchor %zu (of %zu listeners)\n", g_found_ours, g_found_anchor,
              sizeof kListeners / sizeof kListeners[0]);
  if (g_anchor > 0) {
    std::printf("anchor: a bare non-blocking connect loop (nmap is not installed)\n");
    std::printf("ratio scan / connect loop (last run each): %8.2f  (%.2f s vs %.2f s)\n", g_ours / g_anchor, g_ours,
                g_anchor);
  }
  return 0;
}
