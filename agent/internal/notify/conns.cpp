#include "agent/internal/notify/conns.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quenlor::notify {

size_t connectionCap(uint64_t nofile) {
  constexpr uint64_t kMin = 4, kMax = 256;
  return static_cast<size_t>(std::clamp<uint64_t>(nofile / 8, kMin, kMax));
}

ConnTable::ConnTable(size_t cap)
    : cap_(std::max<size_t>(cap, 1)), changed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

size_t ConnTable::LiveLocked() const { return conns_.size() - evicted_; }

void ConnTable::SignalLocked() {
  if (!changed_.valid()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(changed_.get(), &one, sizeof one);
}

void ConnTable::ClearChanged() {
  if (!changed_.valid()) return;
  uint64_t n = 0;
  [[maybe_unused]] auto r = ::read(changed_.get(), &n, sizeof n);
}

bool ConnTable::HasRoom() const {
  std::lock_guard lock(mu_);
  if (LiveLocked() < cap_) return true;
  return std::any_of(conns_.begin(), conns_.end(), [](const auto& kv) { return kv.second.waiting && !kv.second.evicted; });
}

ConnTable::Id ConnTable::Add(int fd) {
  std::lock_guard lock(mu_);
  if (LiveLocked() >= cap_) {
    Entry* longest = nullptr;
    for (auto& [id, e] : conns_)
      if (e.waiting && !e.evicted && (!longest || e.waiting_since < longest->waiting_since)) longest = &e;
    if (longest) {
      longest->evicted = true;
      evicted_++;
      // Its loop sees the end of input (or a failed write) and ends; the
      // descriptor stays open until that loop removes it, so it cannot be
      // another connection's by now.
      ::shutdown(longest->fd, SHUT_RDWR);
    }
  }
  const Id id = next_++;
  conns_.emplace(id, Entry{fd, sock::Clock::now()});
  return id;
}

bool ConnTable::Handling(Id id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.evicted) return false;
  it->second.waiting = false;
  return true;
}

void ConnTable::Waiting(Id id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.waiting) return;
  it->second.waiting = true;
  it->second.waiting_since = sock::Clock::now();
  if (LiveLocked() >= cap_) SignalLocked();  // it can make room now
}

void ConnTable::Remove(Id id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (it->second.evicted) evicted_--;
  conns_.erase(it);
  SignalLocked();
}

void ConnTable::EndInput() {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : conns_) ::shutdown(e.fd, SHUT_RD);
}

}  // namespace quenlor::notify
