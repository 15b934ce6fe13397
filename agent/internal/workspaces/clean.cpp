// Removing chat workspaces, clearing their build folders, and the automatic
// clean-up of idle ones.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent/internal/workspaces/clean_internal.h"
#include "pkg/base/file.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::workspaces {

namespace clean {

bool kept(std::string_view rel) {
  static const NameSet names = {"bin", "out", "obj", "build", "coverage", "venv", ".venv"};
  return rel.find('/') == std::string_view::npos && names.contains(rel);
}

bool holdsKept(const Workspace& w) {
  for (const auto& d : w.buildDirs) {
    if (kept(d)) return true;
  }
  return false;
}

bool autoClearable(const Workspace& w) {
  if (w.BuildBytes == 0) return false;
  for (const auto& d : w.buildDirs) {
    if (!kept(d)) return true;
  }
  return false;
}

namespace {

base::Result<uint64_t> clearDirs(Service& s, const Workspace& w, bool automatic) {
  if (!w.InUse.empty()) return base::Fail("not cleared: " + w.InUse);
  s.closeLeftovers(w.abs);
  uint64_t left = 0;
  base::Stop never;
  for (const auto& rel : w.buildDirs) {
    std::string target = base::JoinPath(w.abs, rel);
    if (automatic && kept(rel)) {
      left += TreeBytes(never, target).bytes;
      continue;
    }
    if (auto g = s.guard(w.abs, target); !g) return std::unexpected(g.error());
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) return base::Fail(base::PathError("remove", target, ec.value()));
  }
  s.dropSize(w.abs);
  return w.BuildBytes > left ? w.BuildBytes - left : 0;
}

}  // namespace

base::Result<uint64_t> clearAuto(Service& s, const Workspace& w) { return clearDirs(s, w, true); }

std::vector<AutoResult> autoOver(Service& s, const std::vector<Workspace>& ws, int64_t cutoff) {
  std::vector<AutoResult> out;
  for (const auto& w : ws) {
    if (!w.InUse.empty() || w.Partial || w.LastUsed == 0 || w.LastUsed > cutoff) continue;
    AutoResult r;
    r.Path = w.Path;
    base::Result<uint64_t> done;
    if (w.Merged && !w.hasOther && !holdsKept(w)) {
      r.Action = "removed";
      done = s.remove(false, w);
    } else {
      if (!autoClearable(w)) continue;
      r.Action = "cleared";
      done = clearAuto(s, w);
    }
    if (done) {
      r.Freed = *done;
    } else {
      r.Error = done.error().message();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace clean

base::Status Service::guard(const std::string& folder, const std::string& target) const {
  auto rel = safepath::Rel(folder, target);
  if (!rel || *rel == "." || rel->starts_with("..") || rel->starts_with("/")) {
    return base::Fail("refusing to delete " + target + ": outside the workspace");
  }
  struct stat st{};
  if (lstat(target.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", target, errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Fail("refusing to delete " + target + ": a symlink");
  }
  struct stat git{};
  if (lstat(base::JoinPath(target, ".git").c_str(), &git) == 0) {
    return base::Fail("refusing to delete " + target + ": holds a git repository");
  }
  return base::Ok();
}

base::Result<uint64_t> Service::clearBuild(const Workspace& w) { return clean::clearDirs(*this, w, false); }

base::Result<uint64_t> Service::remove(bool force, const Workspace& w) {
  if (!w.InUse.empty()) return base::Fail("not removed: " + w.InUse);
  if (!force) {
    if (!w.Merged) return base::Fail("not removed: it has work that isn't merged");
    if (w.hasOther) return base::Fail("not removed: it has other files that aren't in git");
  }
  if (w.Branch.empty()) return base::Fail("not removed: it isn't on a branch");
  struct stat st{};
  if (w.repo.empty() || stat(w.repo.c_str(), &st) != 0) {
    return base::Fail("not removed: its project " + w.repo + " is missing");
  }
  if (Unshare) {
    if (auto u = Unshare(w.abs); !u) return base::Fail(base::Error("not removed: " + u.error().message(), u.error()));
  }
  if (CarryMedia) CarryMedia(w.abs, w.repo);
  closeLeftovers(w.abs);
  if (auto g = git(w.repo, {"worktree", "remove", "--force", w.abs}); !g.ok()) return std::unexpected(g.status.error());
  int64_t at = nowMs();
  {
    std::lock_guard l(mu);
    State& st = load();
    st.removed[w.abs] = RemovedEntry{w.repo, w.Branch, at};
    st.used.erase(w.abs);
    st.claims.erase(w.abs);
    save();
  }
  return w.OwnBytes;
}

base::Result<uint64_t> Service::ClearBuild(const base::Stop& ctx, std::string_view path) {
  auto w = find(ctx, path);
  if (!w) return std::unexpected(w.error());
  return clearBuild(*w);
}

base::Result<uint64_t> Service::Remove(const base::Stop& ctx, std::string_view path, bool force) {
  auto w = find(ctx, path);
  if (!w) return std::unexpected(w.error());
  return remove(force, *w);
}

std::vector<AutoResult> Service::Auto(const base::Stop& ctx, bool force) {
  if (!force && !AutoEnabled()) return {};
  int64_t cutoff = nowMs() - kWeekMs;
  auto ws = Scan(ctx, true);
  auto out = clean::autoOver(*this, ws, cutoff);
  int64_t at = nowMs();
  {
    std::lock_guard l(mu);
    load().lastAuto = at;
    save();
  }
  return out;
}

}  // namespace quenlor::workspaces
