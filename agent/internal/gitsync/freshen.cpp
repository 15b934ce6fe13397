// Freshening a project's base before a chat branches from it: pulls of the
// base branch from the user's other online computers, the online repository
// as the fallback, and a fast-forward of the base when that is safe. Also
// the catch-up pass over every project with automatic sync on, the
// fast-forward of a chat worktree to its base, and the push of the base to
// the online repository after it moved.
#include <algorithm>
#include <thread>
#include <utility>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/gitsync/service.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::gitsync {

using namespace std::chrono_literals;

namespace {

std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

}  // namespace

std::chrono::milliseconds freshenReuseFor{60000};
std::chrono::milliseconds catchUpDelay{5000};
int syncLimitScale = 1;

std::chrono::nanoseconds FreshenWait(std::string_view setting) {
  if (setting.empty()) return kDefaultFreshenWait;
  base::Result<std::chrono::nanoseconds> d = base::ParseDuration(setting);
  if (!d || *d < std::chrono::nanoseconds::zero()) return kDefaultFreshenWait;
  return *d;
}

void InstallSyncHooks(git::Service& git, const std::shared_ptr<Service>& sync, std::chrono::nanoseconds wait) {
  std::weak_ptr<Service> weak = sync;
  git.BeforeBranchFromBase = [weak, wait](const std::string& repo) {
    if (auto m = weak.lock()) m->FreshenBase(repo, wait);
  };
  git.OnBaseSaved = [weak](const std::string& dir, const std::string& branch) {
    if (auto m = weak.lock()) m->MirrorBase(dir, branch);
  };
}

// ---- freshenRun ----

void freshenRun::finish(FreshenResult res) {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    res_ = std::move(res);
    done_ = true;
  }
  cv_.notify_all();
}

bool freshenRun::waitDone(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return done_;
  return cv_.wait_for(lk, d, [&] { return done_; });
}

void freshenRun::waitDone() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
}

bool freshenRun::ended() {
  std::lock_guard lk(mu_);
  return done_;
}

FreshenResult freshenRun::result() {
  std::lock_guard lk(mu_);
  return res_;
}

bool freshenRun::mayFastForward() {
  std::lock_guard lk(mu_);
  if (late_) return false;
  ffStarted_ = true;
  return true;
}

void freshenRun::ffFinished() {
  std::lock_guard lk(mu_);
  ffStarted_ = false;
}

bool freshenRun::giveUp() {
  std::lock_guard lk(mu_);
  if (ffStarted_) return true;
  late_ = true;
  return false;
}

// ---- pull refs ----

std::string peerPullRef(std::string_view device_id, std::string_view branch) {
  std::string dev(device_id);
  std::replace(dev.begin(), dev.end(), '/', '_');
  return std::string(kPullRefPrefix) + dev + "/" + std::string(branch);
}

std::string pullRefSource(std::string_view ref, std::string_view branch) {
  std::string_view s = ref;
  if (base::HasPrefix(s, kPullRefPrefix)) s.remove_prefix(kPullRefPrefix.size());
  const std::string suffix = "/" + std::string(branch);
  if (!branch.empty() && base::HasSuffix(s, suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

std::string Service::sourceOfRef(const std::string& repo_abs, const std::string& ref, const std::string& branch) {
  std::string source = pullRefSource(ref, branch);
  // A ref that an online fetch wrote carries the remote's name where a
  // computer's ref carries its device id; the status and the notices name
  // the online copy for it, never "another of your computers".
  for (const std::string& line : base::Split(deps_.Git->runOut(repo_abs, {"remote"}), '\n')) {
    if (!source.empty() && base::TrimSpace(line) == source) return std::string(kRemoteSourcePrefix) + source;
  }
  return source;
}

// ---- tasks ----

void Service::spawnSync(std::function<void()> fn) {
  std::shared_ptr<taskCount> count = syncTasks_;
  {
    std::lock_guard lk(count->mu);
    count->running++;
  }
  std::thread([count, fn = std::move(fn)]() mutable {
    base::SetThreadName("sync.freshen");
    fn();
    fn = nullptr;  // what the task holds goes before it counts as ended
    {
      std::lock_guard lk(count->mu);
      count->running--;
    }
    count->cv.notify_all();
  }).detach();
}

bool Service::waitSyncIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(syncTasks_->mu);
  return syncTasks_->cv.wait_for(lk, limit, [&] { return syncTasks_->running == 0; });
}

std::optional<FreshenResult> Service::latestFreshen(std::string_view rel) {
  std::shared_ptr<freshenRun> run;
  {
    std::lock_guard lk(freshen_->mu);
    auto it = freshen_->runs.find(rel);
    if (it == freshen_->runs.end()) return std::nullopt;
    run = it->second;
  }
  if (!run->ended()) return std::nullopt;
  return run->result();
}

// ---- FreshenBase ----

void Service::FreshenBase(const std::string& repo_abs, std::chrono::nanoseconds wait) {
  if (!deps_.Git || !deps_.Files) return;
  std::optional<std::string> found = deps_.Files->Rel(repo_abs);
  if (!found) return;
  const std::string rel = *found;
  if (!AutoSyncEnabled(rel)) return;

  // Commits that earlier pulls and prefetches fetched come first.
  applyFetched(rel, repo_abs);

  std::shared_ptr<freshenRun> run;
  bool start = false;
  {
    std::lock_guard lk(freshen_->mu);
    auto it = freshen_->runs.find(rel);
    if (it != freshen_->runs.end()) {
      std::shared_ptr<freshenRun> last = it->second;
      if (!last->ended()) {
        run = last;  // joined: one run per project at a time
      } else {
        const auto at = last->result().At;
        if (at != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() - at < freshenReuseFor)
          return;  // freshened moments ago
      }
    }
    if (!run) {
      run = std::make_shared<freshenRun>();
      freshen_->runs[rel] = run;
      start = true;
    }
  }
  if (start) {
    spawnSync([self = shared_from_this(), rel, repo_abs, run] {
      FreshenResult res;
      recoverLog(self->log_, "freshen", [&] { res = self->freshen(rel, repo_abs, *run); });
      if (res.Outcome != kFreshenDeferred) res.At = std::chrono::steady_clock::now();
      run->finish(std::move(res));
    });
  }

  if (run->waitDone(wait)) return;
  if (run->giveUp()) {
    // The base is moving right now: the chat branches from the moved base.
    run->waitDone();
    return;
  }
  log_.Info("freshen: still running; this chat starts on the current base", {{"project", rel}});
}

// ---- one run ----

FreshenResult Service::freshen(const std::string& rel, const std::string& repo_abs, freshenRun& run) {
  FreshenResult res;
  const base::Logger log = log_.Component("freshen").With("project", rel);
  const git::Service& svc = *deps_.Git;

  const std::string branch = svc.BranchOfDir(repo_abs);
  if (branch.empty()) {
    res.Outcome = kFreshenDetached;
    return res;
  }
  res.Branch = branch;
  if (git::LowDisk(repo_abs)) {
    res.Outcome = kFreshenLowDisk;
    log.Warn("freshen: skipped, this computer is low on disk space", {{"branch", branch}});
    return res;
  }
  const auto deadline = std::chrono::steady_clock::now() + scaledLimit(kFreshenRunLimit);

  std::vector<computer> others;
  if (auto list = otherComputers(base::Stop()); list) {
    others = std::move(*list);
  } else {
    res.Notes.push_back("computers: " + list.error().message());
  }

  std::mutex mu;  // guards res.Notes and candidates while the pulls end
  std::vector<std::string> candidates;
  std::vector<std::thread> pulls;
  for (const computer& c : others) {
    if (static_cast<int>(pulls.size()) >= kFreshenMaxComputers) break;
    if (computers_.refusedRecently(c.ID, rel)) continue;
    pulls.emplace_back([&, c] {
      const auto own = std::min(deadline, std::chrono::steady_clock::now() + scaledLimit(kFreshenPullLimit));
      const std::string ref = peerPullRef(c.ID, branch);
      base::Result<bool> got = pullFromPeer(own, c.ID, rel, rel, branch, ref);
      std::lock_guard lk(mu);
      if (!got) {
        res.Notes.push_back((c.Name.empty() ? c.ID : c.Name) + ": " + got.error().message());
        computers_.noteRefusal(c.ID, rel, got.error());
      } else if (!*got) {
        candidates.push_back(ref);
      }
    });
  }
  for (std::thread& t : pulls) t.join();

  git::Service::RefAhead best = svc.NewestDescendant(rel, candidates);
  std::string source;
  if (!best.ref.empty()) {
    source = pullRefSource(best.ref, branch);
  } else {
    git::Service::PullFetch online = svc.FetchRemoteForPull(rel, branch, scaledLimit(kFreshenOnlineLimit));
    if (!online.status) res.Notes.push_back("remote " + online.remote + ": " + online.status.error().message());
    best = svc.NewestDescendant(rel, online.refs);
    if (!best.ref.empty()) source = std::string(kRemoteSourcePrefix) + online.remote;
  }
  if (!best.ref.empty()) {
    applyFreshen(rel, repo_abs, branch, best.ref, static_cast<int>(best.ahead), source, &run, log, res);
    return res;
  }

  // Only the computers' refs of this run: a divergence from the online
  // repository alone is not reported here.
  git::Service::RefAhead split = svc.Diverged(rel, candidates);
  if (!split.ref.empty()) {
    noteDiverged(rel, repo_abs, branch, split.ref, split.commit, static_cast<int>(split.ahead), log, res);
    return res;
  }
  if (res.Outcome.empty()) res.Outcome = kFreshenUpToDate;
  log.Debug("freshen: base is current", {{"branch", branch}, {"notes", joinNotes(res.Notes)}});
  return res;
}

bool Service::applyFreshen(const std::string& rel, const std::string& repo_abs, const std::string& branch,
                           const std::string& best, int ahead, const std::string& source, freshenRun* run,
                           const base::Logger& log, FreshenResult& res) {
  res.Source = source;
  if (run && !run->mayFastForward()) {
    res.Outcome = kFreshenDeferred;
    log.Info("freshen: newer commits fetched after the chat started; the next chat gets them",
             {{"from", source}, {"commits", ahead}});
    return false;
  }
  base::Result<std::string> moved = deps_.Git->FastForwardTo(rel, best);
  if (run) run->ffFinished();
  if (!moved) {
    res.Outcome = "skipped: " + moved.error().message();
    log.Warn("freshen: fast-forward failed", {{"from", source}, {"err", moved.error()}});
    return true;
  }
  const std::string outcome = *moved;
  res.Outcome = outcome;
  recordSyncStatus(rel, repo_abs, outcome, source, ahead);

  if (outcome == git::Service::kFFUpdated) {
    res.Ahead += ahead;
    publish("gitChanged", nlohmann::ordered_json{{"path", rel}});
    spawnSync([self = shared_from_this(), repo_abs, branch] { self->pushOnline(repo_abs, branch); });
    log.Info("freshen: base updated", {{"branch", branch}, {"from", source}, {"commits", ahead}});
  } else if (outcome == git::Service::kFFDiverged) {
    pushSyncClash(rel, source, best);
    log.Warn("freshen: this computer has its own commits; base left as is (Sync Project can combine them)",
             {{"from", source}});
  } else if (outcome == git::Service::kFFNoSpace) {
    log.Warn("freshen: not enough disk space for the newer files; base left as is",
             {{"from", source}, {"commits", ahead}});
  } else if (outcome == git::Service::kFFClash) {
    log.Warn("freshen: newer commits touch files changed here and not saved; base left as is",
             {{"from", source}, {"commits", ahead}});
  } else {
    log.Info("freshen: base left as is", {{"outcome", outcome}, {"from", source}});
  }
  return true;
}

void Service::noteDiverged(const std::string& rel, const std::string& repo_abs, const std::string& branch,
                           const std::string& dref, const std::string& dsha, int n, const base::Logger& log,
                           FreshenResult& res) {
  const std::string source = sourceOfRef(repo_abs, dref, branch);
  res.Outcome = kFreshenDiverged;
  res.Source = source;
  recordSyncStatus(rel, repo_abs, kFreshenDiverged, source, n);
  log.Warn("freshen: this computer and another both saved changes; base left as is (Sync Project can combine them)",
           {{"from", source}, {"commits", n}});
  pushSyncClash(rel, source, dsha);
}

void Service::applyFetched(const std::string& rel, const std::string& repo_abs) {
  const git::Service& svc = *deps_.Git;
  const std::string branch = svc.BranchOfDir(repo_abs);
  if (branch.empty() || git::LowDisk(repo_abs)) return;
  const base::Logger log = log_.Component("freshen").With("project", rel);
  const std::vector<std::string> refs = svc.PullRefsFor(rel, branch);
  if (refs.empty()) return;
  git::Service::RefAhead best = svc.NewestDescendant(rel, refs);
  if (best.ref.empty()) {
    git::Service::RefAhead split = svc.Diverged(rel, refs);
    if (!split.ref.empty()) {
      FreshenResult res;
      noteDiverged(rel, repo_abs, branch, split.ref, split.commit, static_cast<int>(split.ahead), log, res);
    }
    return;
  }
  FreshenResult res;
  applyFreshen(rel, repo_abs, branch, best.ref, static_cast<int>(best.ahead), sourceOfRef(repo_abs, best.ref, branch),
               nullptr, log, res);
}

void Service::applyNow(const std::string& rel, const std::string& repo_abs) {
  {
    std::lock_guard lk(freshen_->mu);
    auto it = freshen_->runs.find(rel);
    if (it != freshen_->runs.end() && !it->second->ended()) return;  // that run applies it
  }
  applyFetched(rel, repo_abs);
}

// ---- catch-up, worktrees, push ----

void Service::CatchUp(const base::Stop& stop) {
  recoverLog(log_, "catch up", [&] {
    if (!deps_.Git || !deps_.Files) return;
    if (stop.WaitFor(catchUpDelay)) return;
    for (const std::string& project : autosync::EnabledProjects(configDir())) {
      if (stop.Raised()) return;
      base::Result<std::string> abs = deps_.Files->Abs(project);
      if (!abs) continue;
      if (!deps_.Git->RefTips(project)) continue;  // no repository there
      FreshenBase(*abs, kCatchUpFreshenWait);
    }
  });
}

std::string Service::FreshenWorktree(std::string_view worktree_rel, std::string_view base_branch) {
  if (!deps_.Git || base_branch.empty()) return {};
  base::Result<std::string> moved = deps_.Git->FastForwardTo(worktree_rel, "refs/heads/" + std::string(base_branch));
  if (!moved) return "skipped: " + moved.error().message();
  return *moved;
}

void Service::pushOnline(const std::string& base_abs, const std::string& branch) {
  recoverLog(log_, "push online", [&] {
    if (!deps_.Git) return;
    git::Service::MirrorPush pushed = deps_.Git->MirrorToRemote(base_abs, branch, kPushOnlineLimit);
    if (!pushed.status) {
      if (git::Is(pushed.status.error(), git::ErrPushRejected)) {
        log_.Info("push after save: the online repository has commits this computer doesn't; not pushed",
                  {{"to", pushed.target}});
      } else {
        log_.Warn("push after save failed", {{"to", pushed.target}, {"err", pushed.status.error()}});
      }
      return;
    }
    if (!pushed.target.empty()) log_.Info("push after save: pushed", {{"to", pushed.target}});
  });
}

}  // namespace quenlor::gitsync
