#include "pkg/base/waiter.h"

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace quenlor::base {

namespace {

// How often a waiter whose eventfd could not be made (out of descriptors)
// looks at the stop itself.
constexpr int kStopCheckMillis = 100;

int PollMillis(Waiter::Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Waiter::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, int64_t{1} << 30));
}

}  // namespace

Waiter::Waiter(const Stop& stop) : stop_(stop), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) return;  // Wait then looks at the stop every kStopCheckMillis
  sub_ = stop.OnRaise([fd = fd_.get()] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

Waiter& Waiter::operator=(Waiter&& o) noexcept {
  if (this != &o) {
    sub_.Reset();  // before the descriptor it writes goes
    fd_ = std::move(o.fd_);
    sub_ = std::move(o.sub_);
    stop_ = std::move(o.stop_);
  }
  return *this;
}

Wake Waiter::Wait(std::span<pollfd> fds, Deadline deadline) const {
  constexpr size_t kInline = 8;
  const size_t n = fds.size();
  const bool watch_stop = fd_.valid();
  const size_t total = n + (watch_stop ? 1 : 0);
  pollfd inline_fds[kInline];
  std::vector<pollfd> heap;
  pollfd* p = inline_fds;
  if (total > kInline) {
    heap.resize(total);
    p = heap.data();
  }
  for (;;) {
    if (Stopped()) return Wake::kStopped;
    for (size_t i = 0; i < n; ++i) p[i] = {fds[i].fd, fds[i].events, 0};
    if (watch_stop) p[n] = {fd_.get(), POLLIN, 0};
    int ms = PollMillis(deadline);
    if (stop_ && !watch_stop && (ms < 0 || ms > kStopCheckMillis)) ms = kStopCheckMillis;
    int r = ::poll(p, static_cast<nfds_t>(total), ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wake::kFailed;
    }
    if (watch_stop && p[n].revents) return Wake::kStopped;
    bool ready = false;
    for (size_t i = 0; i < n; ++i) {
      fds[i].revents = p[i].revents;
      ready = ready || p[i].revents != 0;
    }
    if (ready) return Wake::kReady;
    if (deadline && Clock::now() >= *deadline) return Wake::kTimedOut;
  }
}

Wake Waiter::Wait(int fd, short events, Deadline deadline) const {
  pollfd p{fd, events, 0};
  return Wait(std::span<pollfd>(&p, 1), deadline);
}

bool Waiter::Sleep(Deadline deadline) const { return Wait(std::span<pollfd>(), deadline) == Wake::kStopped; }

Wake SendAll(int fd, std::string_view data, const Waiter& w, Waiter::Deadline deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) errno = EPIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wake::kFailed;
    if (Wake r = w.Wait(fd, POLLOUT, deadline); r != Wake::kReady) return r;
  }
  return Wake::kReady;
}

}  // namespace quenlor::base
