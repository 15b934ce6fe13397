// Disk pressure: the free-space floor, the relief run, make-room, the npm
// cache cap, the pressure check with its back-off, the space reserve with
// the disk-full pause, and the timer loop that runs them all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/internal/storagegc/storagegc.h"
#include "pkg/base/file.h"

namespace quenlor::storagegc {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kBackOffMs = 6LL * 60 * 60 * 1000;

/// A stop raised when the parent is or when the time has passed; its timer
/// ends when the object goes.
class Limit {
 public:
  Limit(const base::Stop& parent, std::chrono::nanoseconds d)
      : stop(parent.Child()), timer_([s = stop, e = ended_, d] {
          if (!e.WaitFor(d)) s.Raise();
        }) {}
  ~Limit() {
    ended_.Raise();
    timer_.join();
  }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  base::Stop stop;

 private:
  base::Stop ended_;
  std::thread timer_;
};

workspaces::PressureOpts opts(std::chrono::hours merged, std::chrono::hours other, std::chrono::hours remove,
                              int keep, std::chrono::hours within) {
  workspaces::PressureOpts o;
  o.MergedIdle = merged;
  o.OtherIdle = other;
  o.RemoveIdle = remove;
  o.KeepRecent = keep;
  o.KeepWithin = within;
  return o;
}

}  // namespace

uint64_t pressureFloor(uint64_t total, bool managed) {
  if (managed) {
    if (total >= 10 * kGiB) return std::max(total / 4, 3 * kGiB);
    return std::max(total / 5, kGiB);
  }
  uint64_t f = std::clamp(total / 10, 10 * kGiB, 40 * kGiB);
  return std::min(f, total / 4);
}

uint64_t dirBytes(const base::Stop& ctx, const std::string& folder) {
  uint64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (ctx.Raised()) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto size = it->file_size(sec);
    if (!sec) sum += size;
  }
  return sum;
}

base::Status writeReserve(const std::string& path, uint64_t size) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  std::optional<base::Error> failure;
  // Allocated blocks are real space even where the file system compresses
  // (zeros would take next to none there); zeros only where allocation is
  // not offered.
  bool allocated = false;
  if (size > 0) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
      allocated = true;
    else if (errno != EOPNOTSUPP && errno != ENOSYS)
      failure = base::PathError("allocate", tmp, errno);
  }
  if (!allocated && !failure) {
    const std::vector<char> zeros(std::min<uint64_t>(size, kMiB), 0);
    for (uint64_t left = size; left > 0 && !failure;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      if (!base::WriteFull(fd, std::string_view(zeros.data(), n)))
        failure = base::PathError("write", tmp, errno);
      else
        left -= n;
    }
  }
  if (!failure && ::fsync(fd) != 0) failure = base::PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !failure) failure = base::PathError("close", tmp, errno);
  if (failure) {
    ::unlink(tmp.c_str());
    return base::Fail(*failure);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", tmp, err));
  }
  return base::Ok();
}

bool GC::Full() {
  std::lock_guard l(mu);
  return load().full;
}

void GC::setFull(bool on) {
  std::lock_guard l(mu);
  load().full = on;
  save();
}

void GC::ApplyFull() {
  if (!ReservePath.empty() && OnFull && Full()) OnFull(true);
}

std::chrono::milliseconds GC::pressureEvery() const {
  if (Periods.pressureEvery.count() > 0) return Periods.pressureEvery;
  return Managed ? std::chrono::minutes(2) : std::chrono::minutes(10);
}

void GC::cleanKinds(const base::Stop& ctx, const std::vector<std::string>& kinds, const std::function<bool()>& enough,
                    const Adder& add) {
  if (!Env.CleanKind || !Env.KindLabel) return;
  for (const auto& id : kinds) {
    if (ctx.Raised() || enough()) return;
    auto label = Env.KindLabel(id);
    if (!label) continue;
    for (const auto& r : Env.CleanKind(ctx, id, usedFunc())) {
      if (r.freed > 0 || !r.error.empty()) add({"Cleared " + *label, r.freed, r.error});
    }
  }
}

std::optional<SweepReport> GC::Relieve(const base::Stop& ctx, uint64_t need, const std::string& reason) {
  if (Workspaces && !Workspaces->AutoEnabled()) return std::nullopt;
  DiskNow d = disk();
  if (!d.ok || d.total == 0) return std::nullopt;
  const uint64_t goal = reason == "low-space" ? pressureFloor(d.total, Managed) + need : need + kGiB;
  const uint64_t target = std::min(goal, d.total);
  if (d.free >= target) return std::nullopt;

  std::lock_guard sweeping(sweepMu);
  SweepReport r;
  r.at = nowMs();
  r.reason = reason;
  auto add = [&r](Action a) {
    r.freed += a.freed;
    r.actions.push_back(std::move(a));
  };
  auto enough = [this, target] {
    DiskNow now = disk();
    return now.ok && now.free >= target;
  };
  auto stop = [&] { return ctx.Raised() || enough(); };
  auto chats = [&](const std::vector<workspaces::AutoResult>& rs, std::string_view suffix, bool clearedOnly) {
    for (const auto& a : rs) {
      std::string what = a.Action == "cleared" || clearedOnly ? "Cleared build files in chat workspace " + a.Path
                                                              : "Removed chat workspace " + a.Path;
      what += suffix;
      add({std::move(what), a.Freed, a.Error});
    }
  };

  if (!stop() && Share) {
    if (uint64_t freed = Share(ctx); freed > 0) add({"Shared installed packages between chats", freed, ""});
  }
  if (!stop()) cleanKinds(ctx, downloadCaches, enough, add);
  if (!stop() && Env.SweepLeftovers) {
    for (auto& a : Env.SweepLeftovers(ctx, Workspaces ? Workspaces->deps().Root : std::string(), usedFunc()))
      add(std::move(a));
  }
  if (!stop() && Workspaces) {
    chats(Workspaces->Pressure(ctx, opts(24h, 72h, 72h, 3, 24h), enough), "", false);
  }
  if (!stop()) cleanKinds(ctx, buildCaches, enough, add);
  if (!stop() && Workspaces) {
    DiskNow now = disk();
    if (now.ok && now.free < need + kGiB) {
      chats(Workspaces->Pressure(ctx, opts(3h, 3h, 876000h, 1, 3h), enough), " (disk nearly full)", true);
    }
  }
  r.met = enough();
  if (DiskNow after = disk(); after.ok) r.freeAfter = after.free;
  for (const auto& a : r.actions) {
    log().Info("storage relieve", {{"reason", reason}, {"what", a.what}, {"freed", a.freed}, {"err", a.error}});
  }
  {
    std::lock_guard l(mu);
    load().lastRelieve = r;
    if (r.freed > 0) load().lastSweep = r;
    save();
    cache_.reset();
  }
  track(r, r.met);
  return r;
}

std::optional<SweepReport> GC::MakeRoom(const base::Stop& ctx, uint64_t need) {
  if (need == 0) need = kDefaultNeed;
  capNpmCache(ctx);
  return Relieve(ctx, need, "make-room");
}

void GC::capNpmCache(const base::Stop& ctx) {
  if (!Managed || NpmCache.empty()) return;
  const uint64_t was = dirBytes(ctx, NpmCache);
  if (was <= kNpmCacheCap || !Env.CleanKind) return;
  for (const auto& r : Env.CleanKind(ctx, "npm-cache", usedFunc())) {
    log().Info("npm cache over its cap: cleared", {{"was", was}, {"freed", r.freed}, {"err", r.error}});
  }
}

void GC::checkPressure(const base::Stop& ctx) {
  DiskNow d = disk();
  if (!d.ok || d.total == 0) return;
  if (d.free >= pressureFloor(d.total, Managed)) return;
  std::optional<SweepReport> last;
  {
    std::lock_guard l(mu);
    last = load().lastRelieve;
  }
  if (last && last->reason == "low-space" && !last->met &&
      (d.free >= last->freeAfter || last->freeAfter - d.free < kRoomAgain) && nowMs() - last->at < kBackOffMs)
    return;
  auto r = Relieve(ctx, 0, "low-space");
  if (r && !r->met && Managed) {
    if (DiskNow now = disk(); now.ok) notifyLow(ctx, now.free);
  }
}

bool GC::checkReserve() {
  if (ReservePath.empty()) return false;
  DiskNow d = disk();
  if (!d.ok) return false;
  struct stat st{};
  const bool exists = ::lstat(ReservePath.c_str(), &st) == 0;
  const bool missing = !exists && errno == ENOENT;
  const uint64_t held = exists ? d.free : (d.free > kReserveBytes ? d.free - kReserveBytes : 0);
  auto hold = [&] {
    if (auto w = writeReserve(ReservePath, kReserveBytes); !w)
      log().Warn("space reserve: couldn't hold", {{"err", w.error()}});
  };
  if (Full()) {
    if (held < kRoomAgain) return false;
    if (!exists) hold();
    setFull(false);
    // Logged once the gates are open, so that the record tells what holds.
    if (OnFull) OnFull(false);
    log().Info("disk has room again: chats and terminals allowed", {{"free", d.free}});
    return false;
  }
  if (d.free < kFullBelow) {
    if (exists && ::unlink(ReservePath.c_str()) != 0 && errno != ENOENT) {
      log().Warn("space reserve: couldn't release", {{"err", base::ErrnoError(errno)}});
    }
    setFull(true);
    if (OnFull) OnFull(true);
    log().Warn("disk full: released the space reserve; chats and terminals paused", {{"free", d.free}});
    if (Notify) {
      Notify("Your cloud computer is full",
             "Chats and terminals are paused until there's room. Free up space or delete a project you don't need.",
             DeviceID.empty() ? std::string() : "quenlor://device/" + DeviceID + "/storage");
    }
    return true;
  }
  if (missing && held >= kRoomAgain) hold();
  return false;
}

// ---- the timer loop ----------------------------------------------------------------

void GC::Run(const base::Stop& ctx) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  enum Job { kLow, kSweep, kModels, kPressure, kReserve, kJobs };
  clock::time_point next[kJobs] = {start + Periods.lowFirst, start + Periods.sweepFirst, start + Periods.modelEvery,
                                   start + pressureEvery(), start + Periods.reserveEvery};
  while (!ctx.Raised()) {
    int due = 0;
    for (int j = 1; j < kJobs; ++j)
      if (next[j] < next[due]) due = j;
    auto wait = next[due] - clock::now();
    if (wait > clock::duration::zero() && ctx.WaitFor(wait)) return;
    if (ctx.Raised()) return;
    // The reserve check runs whether or not the computer counts as active:
    // the pause it sets stops the very chats and terminals that make it active.
    const bool active = due == kReserve || IsActive();
    switch (due) {
      case kLow:
        if (active) {
          Limit limit(ctx, 20min);
          checkLow(limit.stop);
        }
        next[kLow] = clock::now() + Periods.lowEvery;
        break;
      case kSweep:
        if (active) {
          Limit limit(ctx, 20min);
          Sweep(limit.stop, false);
          next[kSweep] = clock::now() + Periods.sweepEvery;
        } else {
          next[kSweep] = clock::now() + Periods.sweepIdle;
        }
        break;
      case kModels:
        if (active) {
          Limit limit(ctx, 10s);
          pollModels(limit.stop);
        }
        next[kModels] += Periods.modelEvery;
        break;
      case kPressure:
        if (active) {
          Limit limit(ctx, 10min);
          checkPressure(limit.stop);
        }
        next[kPressure] += pressureEvery();
        break;
      case kReserve:
        if (!ReservePath.empty()) checkReserve();
        next[kReserve] += Periods.reserveEvery;
        break;
    }
    // A ticker that fell behind a long job fires once, not once per period missed.
    const auto now = clock::now();
    for (int j : {kModels, kPressure, kReserve}) next[j] = std::max(next[j], now);
  }
}

}  // namespace quenlor::storagegc
