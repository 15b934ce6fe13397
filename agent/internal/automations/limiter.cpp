#include "agent/internal/automations/limiter.h"

#include <algorithm>
#include <ctime>

#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

constexpr std::chrono::hours window{1};

}  // namespace

void Limiter::AutoLimit::prune(Time now) {
  while (!runs.empty() && runs.front() <= now - window) runs.pop_front();
}

Time Limiter::AutoLimit::waitUntil(Time now, const Limits& lim) const {
  Time until{};
  if (!runs.empty()) {
    Time t = runs.back() + std::chrono::seconds(lim.cooldownSec());
    if (t > now) until = t;
  }
  size_t max = static_cast<size_t>(lim.maxPerHour());
  if (runs.size() < max) return until;
  Time t = runs[runs.size() - max] + window;
  return t > until ? t : until;
}

Limiter::Limiter(std::function<Time()> now) : now_(std::move(now)) {}

AdmitResult Limiter::admit(const std::string& id, const Limits& lim) {
  std::lock_guard l(mu_);
  Time t = now();
  AutoLimit& a = per_[id];
  a.prune(t);
  if (a.busy) return {.queue = true, .retry = {}, .first = false};
  Time until = a.waitUntil(t, lim);
  if (until == Time{} && a.queue.empty()) return {};
  AdmitResult r{.queue = true, .retry = until == Time{} ? t : until, .first = !a.capAlert};
  a.capAlert = true;
  return r;
}

PushResult Limiter::push(const std::string& id, QueuedEvent ev) {
  std::lock_guard l(mu_);
  AutoLimit& a = per_[id];
  if (a.queue.size() >= maxQueued) {
    PushResult r{.length = a.queue.size(), .full = true, .firstFull = !a.fullAlert};
    a.fullAlert = true;
    return r;
  }
  a.queue.push_back(std::move(ev));
  return {.length = a.queue.size()};
}

uint64_t Limiter::nextSeq() {
  std::lock_guard l(mu_);
  return ++seq_;
}

void Limiter::raiseSeq(uint64_t seq) {
  std::lock_guard l(mu_);
  seq_ = std::max(seq_, seq);
}

Time Limiter::start(const std::string& id) {
  std::lock_guard l(mu_);
  Time t = now();
  AutoLimit& a = per_[id];
  a.runs.push_back(t);
  a.busy = true;
  a.busySince = t;
  a.stuckAlert = false;
  return t;
}

void Limiter::finish(const std::string& id) {
  std::lock_guard l(mu_);
  if (auto it = per_.find(id); it != per_.end()) it->second.busy = false;
}

PeekResult Limiter::peek(const std::string& id, const Limits& lim) {
  std::lock_guard l(mu_);
  Time t = now();
  auto it = per_.find(id);
  if (it == per_.end()) return {};
  AutoLimit& a = it->second;
  if (a.queue.empty() || a.busy || a.draining) return {};
  a.prune(t);
  if (Time until = a.waitUntil(t, lim); until != Time{}) {
    PeekResult r;
    r.retry = until;
    return r;
  }
  a.draining = true;
  return {.ok = true, .head = a.queue.front(), .behind = a.queue.size() - 1};
}

std::vector<QueuedEvent> Limiter::following(const std::string& id, int n) const {
  std::lock_guard l(mu_);
  auto it = per_.find(id);
  if (it == per_.end() || !it->second.draining || n <= 0) return {};
  const auto& q = it->second.queue;
  if (q.size() <= 1) return {};
  size_t take = std::min(static_cast<size_t>(n), q.size() - 1);
  return {q.begin() + 1, q.begin() + 1 + static_cast<ptrdiff_t>(take)};
}

void Limiter::releaseN(const std::string& id, int n) {
  std::lock_guard l(mu_);
  auto it = per_.find(id);
  if (it == per_.end()) return;
  AutoLimit& a = it->second;
  a.draining = false;
  if (n > 0) {
    size_t drop = std::min(static_cast<size_t>(n), a.queue.size());
    a.queue.erase(a.queue.begin(), a.queue.begin() + static_cast<ptrdiff_t>(drop));
  }
  if (a.queue.empty()) {
    a.capAlert = false;
    a.fullAlert = false;
  }
}

size_t Limiter::queued(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = per_.find(id);
  return it == per_.end() ? 0 : it->second.queue.size();
}

StuckResult Limiter::stuck(const std::string& id, std::chrono::milliseconds threshold) {
  std::lock_guard l(mu_);
  auto it = per_.find(id);
  if (it == per_.end()) return {};
  AutoLimit& a = it->second;
  if (!a.busy || a.stuckAlert || a.queue.empty()) return {};
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now() - a.busySince);
  if (age < threshold) return {};
  a.stuckAlert = true;
  return {.ok = true, .since = a.busySince, .age = age, .waiting = a.queue.size()};
}

void Limiter::forget(const std::string& id) {
  std::lock_guard l(mu_);
  per_.erase(id);
}

std::optional<int> hhmm(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = base::ParseInt(s.substr(0, colon));
  auto m = base::ParseInt(s.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

bool inQuietHours(const std::optional<QuietHours>& q, Time t) {
  if (!q) return false;
  auto start = hhmm(q->Start);
  auto end = hhmm(q->End);
  if (!start || !end || *start == *end) return false;
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  int m = tm.tm_hour * 60 + tm.tm_min;
  if (*start < *end) return *start <= m && m < *end;
  return m >= *start || m < *end;
}

}  // namespace quenlor::automations
