#include "agent/internal/telemetry/uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/telemetry/sender.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::telemetry {

namespace {
constexpr size_t kMaxQueue = 1000;
constexpr size_t kKickAt = 50;
constexpr size_t kMaxPinned = 262144;
}  // namespace

uint32_t sampleHash(std::string_view session_id, std::string_view name) {
  uint32_t h = 2166136261u;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(session_id);
  mix("|");
  mix(name);
  h ^= h >> 16;
  h *= 2246822507u;
  h ^= h >> 13;
  h *= 3266489909u;
  h ^= h >> 16;
  return h;
}

bool applySample(Event& e, const std::map<std::string, double, std::less<>>& table, std::string_view session_id) {
  if (e.t == "error") return true;
  auto it = table.find(e.name);
  if (it == table.end() || it->second >= 1) return true;
  double rate = it->second;
  if (!(rate > 0)) return false;
  double h = static_cast<double>(sampleHash(session_id, e.name)) / 4294967296.0;
  if (!(rate > h)) return false;
  e.sr = rate;
  return true;
}

Uploader::Uploader(Options options) : opt_(std::move(options)), log_(opt_.log) {}

Uploader::~Uploader() = default;

std::shared_ptr<Uploader> Uploader::New(Options options) {
  std::shared_ptr<Uploader> u(new Uploader(std::move(options)));
  u->http_ = u->opt_.http;
  if (!u->http_) {
    httpc::Client::Options ho;
    ho.timeout = std::chrono::seconds(20);
    u->http_ = std::make_shared<httpc::Client>(ho);
  }
  (void)base::MkdirAll(u->path("spool"), 0700);
  // Without random bytes for the ids the events still go, without them.
  u->client_ = Client{
      .kind = "agent",
      .install_id = InstallID(u->opt_.dir).value_or(""),
      .session_id = newUUID().value_or(""),
      .version = u->opt_.version,
      .build = buildID(),
      .platform = base::kOS,
      .os_version = osVersion(),
      .locale = locale(),
  };
  if (!u->acquire()) {
    bool off = base::FileExists(u->path("disabled"));
    {
      std::lock_guard lock(u->mu_);
      u->disabled_ = off;
    }
    u->log_.Info("telemetry: another agent process owns the telemetry dir; this one hands its events to it through the spool",
                 {{"dir", u->opt_.dir}});
  }
  return u;
}

std::string Uploader::path(std::string_view name) const { return base::JoinPath(opt_.dir, name); }

void Uploader::SetWS(WSSender ws) {
  std::lock_guard lock(mu_);
  ws_ = std::move(ws);
}

bool Uploader::owns() const {
  std::lock_guard lock(persist_mu_);
  return lock_.held();
}

bool Uploader::acquire() {
  std::lock_guard plock(persist_mu_);
  if (lock_.held()) return true;
  auto l = base::FileLock::Acquire(path("lock"), true, false);
  if (!l) return false;
  lock_ = std::move(*l);

  const bool off = base::FileExists(path("disabled"));
  std::optional<std::string> pinned;
  std::chrono::system_clock::time_point pinned_at{};
  if (off) {
    unlink(path("pinned.json").c_str());
  } else if (auto data = base::ReadFile(path("pinned.json"), kMaxPinned + 1)) {
    bool usable = !data->empty() && data->size() <= kMaxPinned && base::ParseJSON(*data).has_value();
    if (usable) {
      pinned = std::move(*data);
      struct stat st;
      if (stat(path("pinned.json").c_str(), &st) == 0)
        pinned_at = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    } else {
      unlink(path("pinned.json").c_str());
    }
  } else if (!data.error().Is(base::kNotFound)) {
    // Unreadable, or larger than any batch can be.
    unlink(path("pinned.json").c_str());
  }
  int refused = 0;
  if (pinned) {
    refused = readRefused(path("pinned.refused"), *pinned);
  } else {
    unlink(path("pinned.refused").c_str());
  }
  {
    std::lock_guard lock(mu_);
    disabled_ = off;
    if (off) queue_.clear();
    pinned_ = std::move(pinned);
    pinned_at_ = pinned_at;
    pin_refused_ = refused;
  }
  adoptPreviousQueue();
  return true;
}

void Uploader::Close() {
  std::lock_guard plock(persist_mu_);
  if (!lock_.held()) return;
  persistLocked();
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    unpinned_.clear();
  }
  lock_.Release();
}

void Uploader::kick() {
  {
    std::lock_guard lock(kick_mu_);
    if (kicked_) return;
    kicked_ = true;
  }
  kick_cv_.notify_one();
}

void Uploader::trimLocked() {
  while (queue_.size() > kMaxQueue) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [](const Event& e) { return e.t != "error"; });
    queue_.erase(it == queue_.end() ? queue_.begin() : it);
  }
}

void Uploader::enqueue(Event e) {
  if (!ValidName(e.name)) return;
  if (e.ts == 0) e.ts = NowMillis();
  sanitizeEvent(e);
  if (e.t == "metric" && !e.value) return;
  size_t queued;
  {
    std::lock_guard lock(mu_);
    if (disabled_) return;
    if (!applySample(e, sample_, client_.session_id)) return;
    bool merged = false;
    if (e.error && !e.error->fingerprint.empty()) {
      for (auto& q : queue_) {
        if (!q.error || q.error->fingerprint != e.error->fingerprint || q.name != e.name) continue;
        q.error->count += e.error->count > 0 ? e.error->count : 1;
        q.error->fatal = q.error->fatal || e.error->fatal;
        merged = true;
        break;
      }
    }
    if (!merged) {
      e.seq = ++seq_;
      queue_.push_back(std::move(e));
      trimLocked();
    }
    queued = queue_.size();
  }
  if (queued >= kKickAt) kick();
}

void Uploader::Persist() {
  std::lock_guard plock(persist_mu_);
  persistLocked();
}

void Uploader::persistLocked() {
  if (!lock_.held()) {
    spillLocked();
    return;
  }
  std::vector<Event> events;
  bool off;
  {
    std::lock_guard lock(mu_);
    off = disabled_;
    events.reserve(unpinned_.size() + queue_.size());
    events.insert(events.end(), unpinned_.begin(), unpinned_.end());
    events.insert(events.end(), queue_.begin(), queue_.end());
  }
  if (off || events.empty()) {
    unlink(path("queue.jsonl").c_str());
    return;
  }
  (void)base::WriteFileAtomic(path("queue.jsonl"), spoolLines(events), 0600);
}

void Uploader::Run(const base::Stop& stop) {
  if (!owns()) {
    Persist();
  } else {
    bool off;
    {
      std::lock_guard lock(mu_);
      off = disabled_;
    }
    if (off)
      recheck(stop);
    else
      flush(stop);
  }
  auto wake = stop.OnRaise([this] {
    std::lock_guard lock(kick_mu_);
    kick_cv_.notify_all();
  });
  for (;;) {
    int secs;
    {
      std::lock_guard lock(mu_);
      secs = flush_secs_;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(secs);
    {
      std::unique_lock lock(kick_mu_);
      for (;;) {
        if (stop.Raised()) break;
        if (kicked_) {
          kicked_ = false;
          if (Clock::now() >= backoff_until_) break;
        }
        if (Clock::now() >= deadline) break;
        kick_cv_.wait_until(lock, deadline);
      }
    }
    if (stop.Raised()) {
      final();
      Close();
      {
        std::lock_guard lock(stopped_mu_);
        stopped_ = true;
      }
      stopped_cv_.notify_all();
      return;
    }
    if (!owns()) {
      if (acquire()) {
        log_.Info("telemetry: took over the telemetry dir from an agent process that exited");
      } else {
        Persist();
        continue;
      }
    }
    bool off;
    {
      std::lock_guard lock(mu_);
      off = disabled_;
    }
    if (off) {
      clearSpool();
      if (last_recheck_ == Clock::time_point{} || Clock::now() - last_recheck_ >= std::chrono::hours(6)) recheck(stop);
    } else {
      flush(stop);
    }
  }
}

void Uploader::flush(const base::Stop& stop) {
  if (owns()) {
    if (Clock::now() < backoff_until_) {
      trimSpool(path("spool"), opt_.spool_limit);
    } else if (flushQueue(stop)) {
      drainSpool(stop);
    }
  }
  Persist();
}

void Uploader::final() {
  bool off;
  {
    std::lock_guard lock(mu_);
    off = disabled_;
  }
  if (owns() && !off && Clock::now() >= backoff_until_) {
    // A fresh limit: the daemon's stop has already been raised.
    base::Stop limit;
    std::thread timer([limit] {
      base::SetThreadName("telemetry.limit");
      limit.WaitFor(std::chrono::seconds(3));
      limit.Raise();
    });
    flushQueue(limit);
    limit.Raise();
    timer.join();
  }
  Persist();
}

void Uploader::Shutdown(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(stopped_mu_);
    stopped_cv_.wait_for(lock, timeout, [this] { return stopped_; });
  }
  // Events queued after the loop's last persist (a stop that came while the
  // daemon was still starting) would otherwise be lost: after Run the lock is
  // released, so they go to this process's spool file for the next owner.
  Persist();
}

}  // namespace quenlor::telemetry
