// The scan of the chat workspaces: what each holds (branch, merge state,
// uncommitted and unmerged work, ignored files), how much space it takes,
// when it was last used and whether something holds it open. Sizes are
// cached with a change signature so that an unchanged workspace is not
// walked again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <thread>

#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::workspaces {

namespace {

/// Workspaces inspected at once by a scan.
constexpr int kScanParallel = 4;
/// Status lines stat'ed by the change signature.
constexpr int kSigStatusLines = 500;
/// Entries of build folders read by the change signature, over all of them.
constexpr int kSigBuildEntries = 4000;
/// OtherFiles keeps this many paths.
constexpr size_t kOtherFilesShown = 5;

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t MtimeMs(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

/// A tree walk below a folder that never follows links. visit gets each
/// entry's path relative to the top ("/"-separated), its absolute path and
/// its lstat information, and answers whether to enter it (folders only);
/// it may also end the whole walk by setting stop. Entries that cannot be
/// read are skipped.
struct Walker {
  std::function<bool(const std::string& rel, const std::string& abs, const struct stat& st)> visit;
  bool stop = false;

  void Walk(const std::string& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    Dir(fd, top, "");
  }

 private:
  // Takes fd.
  void Dir(int fd, const std::string& abs, const std::string& rel) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (!stop) {
      struct dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string crel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      std::string cabs = abs + "/" + std::string(name);
      bool enter = visit(crel, cabs, st);
      if (stop) break;
      if (!enter || !S_ISDIR(st.st_mode)) continue;
      int cfd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) continue;
      Dir(cfd, cabs, crel);
    }
    ::closedir(d);
  }
};

/// The test whether a folder entry lies on another file system than the
/// folder; a folder that cannot be stat'ed counts everything as its own.
std::function<bool(const struct stat&)> otherFS(const std::string& folder) {
  struct stat top{};
  if (::stat(folder.c_str(), &top) != 0) return [](const struct stat&) { return false; };
  dev_t dev = top.st_dev;
  return [dev](const struct stat& st) { return st.st_dev != dev; };
}

/// The distinct folders that hold the workspaces.
std::vector<std::string> ParentFolders(const std::map<std::string, std::string>& wts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [path, repo] : wts) {
    std::string dir = safepath::Clean(path + "/..");
    if (seen.insert(dir).second) out.push_back(dir);
  }
  return out;
}

}  // namespace

// ---- Free helpers -----------------------------------------------------------

bool isRepo(const std::string& folder) {
  struct stat st{};
  return ::lstat((folder + "/.git").c_str(), &st) == 0;
}

int classify(std::string_view rel) {
  auto parts = base::Split(rel, '/');
  for (const auto& p : parts)
    if (mediaNames.contains(p) || p == ".quenlor" || p == ".claude") return 2;
  for (const auto& p : parts)
    if (buildNames.contains(p)) return 1;
  if (parts.size() == 1 && managedFiles.contains(parts[0])) return 2;
  const std::string& last = parts.back();
  if (generatedFiles.contains(last) || base::HasSuffix(last, ".tsbuildinfo")) return 1;
  return 0;
}

void statInto(std::string& out, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    out += base::Format("%s -\n", path);
    return;
  }
  out += base::Format("%s %d %d\n", path, static_cast<int64_t>(st.st_size), MtimeNs(st));
}

std::string changeSig(const std::string& folder, std::string_view head, std::string_view status,
                      const std::vector<std::string>& buildDirs) {
  std::string h = base::Format("%s\n%s\n", base::TrimSpace(head), base::TrimSpace(status));
  int taken = 0;
  for (const auto& raw : base::Split(base::TrimSpace(status), '\n')) {
    if (taken >= kSigStatusLines) break;
    std::string_view line(raw);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    ++taken;
    std::string_view p = line.substr(blank + 1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (size_t arrow = p.find(" -> "); arrow != std::string_view::npos) p = p.substr(arrow + 4);
    while (!p.empty() && p.front() == '"') p.remove_prefix(1);
    while (!p.empty() && p.back() == '"') p.remove_suffix(1);
    statInto(h, folder + "/" + std::string(p));
  }
  int budget = kSigBuildEntries;
  for (const auto& entry : buildDirs) {
    const std::string full = folder + "/" + entry;
    statInto(h, full);
    if (budget <= 0) continue;
    DIR* d = ::opendir(full.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (budget <= 0) break;
      --budget;
      struct stat st{};
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      h += base::Format("%s %d %d\n", n, static_cast<int64_t>(st.st_size), MtimeNs(st));
    }
    ::closedir(d);
  }
  return base::HexEncode(base::Sha1(h).substr(0, 12));
}

TreeSize TreeBytes(const base::Stop& ctx, const std::string& folder) {
  TreeSize t;
  auto foreign = otherFS(folder);
  Walker w;
  w.visit = [&](const std::string&, const std::string&, const struct stat& st) {
    if (ctx.Raised()) {
      t.partial = true;
      w.stop = true;
      return false;
    }
    if (S_ISDIR(st.st_mode)) return !foreign(st);
    if (S_ISREG(st.st_mode)) t.bytes += static_cast<uint64_t>(st.st_size);
    return false;
  };
  w.Walk(folder);
  return t;
}

// ---- The scan -----------------------------------------------------------------

std::map<std::string, std::string> Service::listWorktrees() const {
  std::map<std::string, std::string> out;
  if (!Worktrees) return out;
  for (const auto& [path, repo] : Worktrees(Root)) out[safepath::Clean(path)] = repo;
  return out;
}

OpenSet Service::openSet(const std::map<std::string, std::string>& wts) const {
  OpenSet res;
  for (const auto& [path, repo] : wts) res.open[path] = false;
  if (!OpenUnder) return res;
  OpenAnswer ans = OpenUnder(ParentFolders(wts));
  if (!ans.ok) return res;
  res.checked = true;
  std::set<std::string> held;
  for (const auto& p : ans.paths) {
    held.insert(safepath::Clean(p));
    if (std::string r = Resolved(p); !r.empty()) held.insert(r);
  }
  for (auto& [path, open] : res.open) {
    std::string r = Resolved(path);
    open = held.contains(path) || (!r.empty() && held.contains(r));
  }
  return res;
}

std::map<std::string, std::vector<std::string>> Service::leftoversIn(
    const std::map<std::string, std::string>& wts) const {
  std::map<std::string, std::vector<std::string>> out;
  if (!LeftoversIn || wts.empty()) return out;
  auto ans = LeftoversIn(ParentFolders(wts));
  for (const auto& [path, repo] : wts) {
    if (auto it = ans.find(path); it != ans.end() && !it->second.empty()) {
      out[path] = it->second;
      continue;
    }
    std::string r = Resolved(path);
    if (auto it = ans.find(r); !r.empty() && it != ans.end() && !it->second.empty()) out[path] = it->second;
  }
  return out;
}

void Service::closeLeftovers(const std::string& folder) const {
  if (!CloseLeftovers) return;
  auto labels = CloseLeftovers(folder);
  if (labels.empty() || !Log) return;
  std::string what;
  for (const auto& l : labels) what += (what.empty() ? "" : ", ") + l;
  Log->Info("closed leftover programs before cleaning a workspace", {{"dir", folder}, {"what", what}});
}

std::vector<Workspace> Service::Scan(const base::Stop& ctx, bool measure) {
  const auto wts = listWorktrees();
  const OpenSet open = openSet(wts);
  const auto leftovers = leftoversIn(wts);
  std::map<std::string, int64_t> used, claims;
  int64_t claimAt = 0;
  {
    std::lock_guard l(mu);
    State& st = load();
    used = st.used;
    claims = st.claims;
    claimAt = st.claimAt;
    for (const auto& [path, repo] : wts) st.removed.erase(path);
  }
  const int64_t t = nowMs();
  std::vector<std::pair<std::string, std::string>> items(wts.begin(), wts.end());  // sorted by path
  std::vector<Workspace> out(items.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < items.size();) {
      const auto& [path, repo] = items[i];
      auto u = used.find(path);
      Workspace w = inspect(ctx, path, repo, u == used.end() ? 0 : u->second, measure);
      if (!open.checked) w.InUse = kInUseUnknown;
      else if (open.open.at(path)) w.InUse = kInUseProgram;
      if (auto it = leftovers.find(path); it != leftovers.end()) w.Leftovers = it->second;
      if (claimAt > 0 && t - claimAt < kWeekMs) {
        auto c = claims.find(path);
        int64_t own = c == claims.end() ? 0 : c->second;
        w.Orphan = claimAt - own > kWeekMs && t - w.LastUsed > kWeekMs;
      }
      out[i] = std::move(w);
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int k = 0; k < kScanParallel && static_cast<size_t>(k) < items.size(); ++k) workers.emplace_back(work);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Workspace& a, const Workspace& b) { return a.OwnBytes > b.OwnBytes; });
  return out;
}

base::Result<Workspace> Service::find(const base::Stop& ctx, std::string_view view) {
  const std::string abs = Abs(view);
  if (abs.empty()) return base::Fail("not a chat workspace");
  const auto wts = listWorktrees();
  auto it = wts.find(abs);
  if (it == wts.end()) return base::Fail("that workspace no longer exists");
  int64_t used = 0;
  {
    std::lock_guard l(mu);
    State& st = load();
    if (auto u = st.used.find(abs); u != st.used.end()) used = u->second;
  }
  dropSize(abs);
  Workspace w = inspect(ctx, abs, it->second, used, true);
  const OpenSet open = openSet({{abs, it->second}});
  if (!open.checked) w.InUse = kInUseUnknown;
  else if (open.open.at(abs)) w.InUse = kInUseProgram;
  return w;
}

Workspace Service::inspect(const base::Stop& ctx, const std::string& path, const std::string& repo, int64_t used,
                           bool measure) {
  Workspace w;
  w.abs = path;
  w.repo = repo;
  w.Path = jailPath(path);
  w.Project = base::PathBase(repo);

  auto branch = git(path, {"branch", "--show-current"});
  if (branch.ok()) w.Branch = branch.out;
  auto headOut = git(path, {"rev-parse", "HEAD"});
  const std::string head = headOut.ok() ? headOut.out : "";
  auto statusOut = git(path, {"status", "--porcelain"});
  const std::string status = statusOut.ok() ? statusOut.out : "";
  for (const auto& line : base::Split(status, '\n'))
    if (!base::TrimSpace(line).empty()) ++w.Uncommitted;

  if (!w.Branch.empty()) {
    auto lm = git(path, {"rev-parse", "-q", "--verify", "refs/quenlor/last-merged/" + w.Branch});
    const std::string lastMerged = lm.ok() ? lm.out : "";
    std::string countBase = lastMerged;
    if (countBase.empty()) {
      auto mb = git(path, {"merge-base", "HEAD", baseOf(path)});
      if (mb.ok()) countBase = mb.out;
    }
    if (!countBase.empty()) {
      auto n = git(path, {"rev-list", "--count", countBase + "..HEAD"});
      if (n.ok())
        if (auto v = base::ParseInt(n.out)) w.Unmerged = *v;
    }
    w.Merged = !lastMerged.empty() && lastMerged == head && w.Uncommitted == 0;
  }

  w.LastUsed = lastUsed(path, used);

  IgnoredFiles ig = ignoredFiles(path);
  w.buildDirs = ig.build;
  // Without a listing nothing is known about the user's ignored files, so
  // they count as present.
  w.hasOther = !ig.other.empty() || !ig.listed;
  if (!ig.other.empty())
    w.OtherFiles.assign(ig.other.begin(), ig.other.begin() + std::min(ig.other.size(), kOtherFilesShown));

  const std::string sig = changeSig(path, head, status, w.buildDirs);
  auto take = [&w](const SavedSize& s) {
    w.OwnBytes = s.own;
    w.BuildBytes = s.build;
    w.Partial = s.partial;
    w.Measured = true;
  };
  if (auto [s, ok] = cachedSize(path, measure, sig); ok) {
    take(s);
    return w;
  }
  if (!measure) return w;
  auto lock = measureLock(path);
  if (auto [s, ok] = cachedSize(path, true, sig); ok) {
    take(s);
    return w;
  }
  this->measure(ctx, w);
  SavedSize s;
  s.own = w.OwnBytes;
  s.build = w.BuildBytes;
  s.partial = w.Partial;
  s.sig = sig;
  storeSize(path, std::move(s));
  return w;
}

IgnoredFiles Service::ignoredFiles(const std::string& folder) const {
  IgnoredFiles out;
  auto r = gitRaw(folder, {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory",
                           "--no-empty-directory", "-z"});
  out.listed = r.ok();
  for (auto entry : base::Split(r.out, '\0')) {
    if (entry.empty()) continue;
    if (entry.back() == '/') entry.pop_back();
    if (entry.empty()) continue;
    switch (classify(entry)) {
      case 1:
        out.build.push_back(entry);
        break;
      case 0: {
        auto nested = nestedBuild(folder, entry);
        out.other.push_back(std::move(entry));
        out.build.insert(out.build.end(), nested.begin(), nested.end());
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::vector<std::string> Service::nestedBuild(const std::string& folder, const std::string& rel) const {
  std::vector<std::string> out;
  const std::string top = folder + "/" + rel;
  struct stat st{};
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || isRepo(top)) return out;
  Walker w;
  w.visit = [&](const std::string& r, const std::string& abs, const struct stat& est) {
    if (!S_ISDIR(est.st_mode)) return false;
    if (isRepo(abs)) return false;
    const std::string name = base::PathBase(r);
    if (buildNames.contains(name) && !looseNames.contains(name)) {
      out.push_back(rel + "/" + r);
      return false;
    }
    if (name == ".git") return false;
    return std::count(r.begin(), r.end(), '/') < 3;
  };
  w.Walk(top);
  return out;
}

void Service::measure(const base::Stop& ctx, Workspace& w) const {
  w.Measured = true;
  const std::set<std::string> build(w.buildDirs.begin(), w.buildDirs.end());
  auto foreign = otherFS(w.abs);
  Walker walker;
  walker.visit = [&](const std::string& rel, const std::string& abs, const struct stat& st) {
    if (ctx.Raised()) {
      w.Partial = true;
      walker.stop = true;
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (rel == ".git" || foreign(st)) return false;
      if (build.contains(rel)) {
        TreeSize t = TreeBytes(ctx, abs);
        w.OwnBytes += t.bytes;
        w.BuildBytes += t.bytes;
        w.Partial = w.Partial || t.partial;
        return false;
      }
      return true;
    }
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<uint64_t>(st.st_size);
      w.OwnBytes += size;
      if (build.contains(rel)) w.BuildBytes += size;
    }
    return false;
  };
  walker.Walk(w.abs);
}

std::string Service::baseOf(const std::string& folder) const {
  for (const char* name : {"main", "master"})
    if (git(folder, {"rev-parse", "-q", "--verify", std::string("refs/heads/") + name}).ok()) return name;
  return "HEAD";
}

int64_t Service::lastUsed(const std::string& folder, int64_t stored) const {
  int64_t t = stored;
  auto gd = git(folder, {"rev-parse", "--absolute-git-dir"});
  if (gd.ok() && !gd.out.empty()) {
    t = std::max({t, MtimeMs(gd.out + "/HEAD"), MtimeMs(gd.out + "/logs/HEAD")});
  }
  if (t != 0) return t;
  return std::max<int64_t>(MtimeMs(folder), 0);
}

}  // namespace quenlor::workspaces
