// The leftover sweep: things nobody will use again and nobody needs to be
// asked about (old model server backups, temporary build folders, huge
// simulator logs, stale Gradle downloads, old background-job files, empty
// chat worktree folders).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agent/internal/cleanup/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::cleanup {

namespace {

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

std::vector<std::string> subDirs(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ListDir(dir).value_or(std::vector<std::string>{}))
    if (base::IsRealDir(Join(dir, {n}))) out.push_back(n);
  return out;
}

struct Sweeper {
  const base::Stop& ctx;
  const Env& env;
  Clock::time_point now;
  std::vector<Swept> out;

  /// Measures, removes and records one path.
  void one(const std::string& path, const std::string& root, const std::string& what) {
    const uint64_t size = SizeOf(ctx, path, BudgetFromNow()).bytes;
    if (auto st = Remove(env, {root}, path); !st) {
      out.push_back({what, 0, st.error().message()});
    } else {
      out.push_back({what, size, ""});
    }
  }

  void ollamaBackups() {
    const std::string tc = ToolchainDir(env);
    if (tc.empty() || !base::IsRealDir(Join(tc, {"ollama"}))) return;
    for (const std::string& n : ListDir(tc).value_or(std::vector<std::string>{})) {
      if (!base::HasPrefix(n, "ollama.bak-")) continue;
      auto st = LinkStat(Join(tc, {n}));
      if (!st || MTime(*st) >= now - std::chrono::hours(48)) continue;
      one(Join(tc, {n}), tc, "Old Ollama backup " + n);
    }
  }

  void tempBuildFolders() {
    if (!env.OpenUnder) return;
    auto [open, ok] = env.OpenUnder(env.TempDirs);
    if (!ok) return;
    const Deadline deadline = BudgetFromNow();
    auto held = [&open](const std::string& real) {
      if (open.count(real)) return true;
      auto it = open.lower_bound(real + "/");
      return it != open.end() && base::HasPrefix(*it, real + "/");
    };
    // The temporary folders are shared by every user of the computer: an
    // agent run as root must leave the folders of other users' agents alone.
    const uid_t self = ::geteuid();
    for (const std::string& dir : env.TempDirs) {
      auto real = RealPath(dir);
      if (!real) continue;
      for (const std::string& n : ListDir(dir).value_or(std::vector<std::string>{})) {
        if (!base::HasPrefix(n, "quenlor-") || n == "quenlor-bg") continue;
        const std::string p = Join(dir, {n});
        auto st = LinkStat(p);
        if (!st || !S_ISDIR(st->st_mode) || st->st_uid != self || held(Join(*real, {n}))) continue;
        if (!UntouchedSince(ctx, p, now - std::chrono::hours(24), deadline) || HoldsGitRepo(p, 3)) continue;
        one(p, dir, "Temporary build folder " + n);
      }
    }
  }

  void simulatorLogs() {
    if (env.OS != "darwin" || env.Home.empty()) return;
    const std::string dir = Join(env.Home, {"Library", "Logs", "CoreSimulator"});
    for (const std::string& p : OldSimulatorLogs(dir)) {
      auto st = LinkStat(p);
      if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) >= kGiB) one(p, dir, "Old iOS simulator log");
    }
  }

  std::string gradleHome() {
    const std::string g = EnvVar(env, "GRADLE_USER_HOME");
    if (!g.empty()) return g;
    return env.Home.empty() ? "" : Join(env.Home, {".gradle"});
  }

  void gradle() {
    const std::string home = gradleHome();
    if (home.empty()) return;
    auto stale = [&](const std::string& p) { return NewestIn(p) < now - std::chrono::days(30); };
    const std::string daemon = Join(home, {"daemon"});
    std::set<std::string> active;
    for (const std::string& v : subDirs(daemon))
      if (!stale(Join(daemon, {v}))) active.insert(v);
    const std::string dists = Join(home, {"wrapper", "dists"});
    for (const std::string& n : subDirs(dists)) {
      if (!base::HasPrefix(n, "gradle-")) continue;
      std::string v = n.substr(7);
      if (base::HasSuffix(v, "-bin")) v.resize(v.size() - 4);
      if (base::HasSuffix(v, "-all")) v.resize(v.size() - 4);
      if (v.empty() || active.count(v) || !stale(Join(dists, {n}))) continue;
      one(Join(dists, {n}), dists, "Old Gradle " + v + " download");
    }
    uint64_t freed = 0;
    std::vector<std::string> errs;
    for (const std::string& v : subDirs(daemon)) {
      if (active.count(v)) continue;
      const std::string p = Join(daemon, {v});
      const uint64_t size = SizeOf(ctx, p, BudgetFromNow()).bytes;
      if (auto st = Remove(env, {daemon}, p); !st) errs.push_back(st.error().message());
      else freed += size;
    }
    if (freed > 0 || !errs.empty()) out.push_back({"Old Gradle daemon logs", freed, SummarizeErrs(errs)});
    const std::string jdks = Join(home, {"jdks"});
    for (const std::string& n : ListDir(jdks).value_or(std::vector<std::string>{})) {
      const std::string p = Join(jdks, {n});
      auto st = LinkStat(p);
      if (!st || !S_ISREG(st->st_mode) || MTime(*st) > now - std::chrono::days(7)) continue;
      if (!base::HasSuffix(n, ".tar.gz") && !base::HasSuffix(n, ".zip")) continue;
      one(p, jdks, "Downloaded Java archive");
      if (LinkStat(p + ".lock")) (void)Remove(env, {jdks}, p + ".lock");
    }
  }

  void backgroundJobs() {
    std::string dir = EnvVar(env, "QUENLOR_BG_DIR");
    if (dir.empty()) dir = Join(base::TempDir(), {"quenlor-bg"});
    auto names = ListDir(dir);
    if (!names) return;
    auto old = [&](const std::string& p) -> std::optional<struct stat> {
      auto st = LinkStat(p);
      if (!st || !S_ISREG(st->st_mode) || MTime(*st) >= now - std::chrono::days(30)) return std::nullopt;
      return st;
    };
    uint64_t freed = 0;
    std::vector<std::string> errs;
    for (const std::string& n : *names) {
      if (!base::HasSuffix(n, ".status") || !old(Join(dir, {n}))) continue;
      const std::string job = n.substr(0, n.size() - 7);
      for (const char* ext : {".log", ".wake", ".pgid", ".stop", ".status"}) {
        const std::string p = Join(dir, {job + ext});
        auto st = old(p);
        if (!st) continue;
        if (auto r = Remove(env, {dir}, p); !r) errs.push_back(r.error().message());
        else freed += static_cast<uint64_t>(st->st_size);
      }
    }
    for (const std::string& n : *names)
      if (base::HasPrefix(n, "chat-") && base::HasSuffix(n, ".json") && old(Join(dir, {n})))
        (void)Remove(env, {dir}, Join(dir, {n}));
    if (freed > 0 || !errs.empty()) out.push_back({"Old background job logs", freed, SummarizeErrs(errs)});
  }

  void emptyWorktrees(const std::string& filesRoot) {
    if (filesRoot.empty()) return;
    const std::string dir = Join(filesRoot, {".quenlor", "worktrees"});
    for (const std::string& n : subDirs(dir)) {
      auto inner = ListDir(Join(dir, {n}));
      if (inner && inner->empty()) ::rmdir(Join(dir, {n}).c_str());
    }
  }
};

}  // namespace

std::vector<Swept> SweepLeftovers(const base::Stop& ctx, const Env& env, const std::string& filesRoot) {
  Sweeper s{ctx, env, Now(env), {}};
  s.ollamaBackups();
  s.tempBuildFolders();
  s.simulatorLogs();
  const std::set<std::string> running = env.Running ? env.Running() : std::set<std::string>{};
  if (!running.count("gradledaemon")) s.gradle();
  s.backgroundJobs();
  s.emptyWorktrees(filesRoot);
  return s.out;
}

}  // namespace quenlor::cleanup
