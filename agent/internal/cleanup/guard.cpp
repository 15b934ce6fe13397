// The guard every deletion passes, and the removal of what it let through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/internal/cleanup/internal.h"
#include "agent/internal/trash/tree.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::cleanup {

bool IsRootish(const std::string& path) {
  int parts = 0;
  for (const std::string& p : base::Split(safepath::Clean(path), '/'))
    if (!p.empty()) ++parts;
  return parts < 2;
}

bool SamePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return base::ToLower(safepath::Clean(a)) == base::ToLower(safepath::Clean(b));
}

std::optional<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

namespace {

/// The folder itself or inside it, both already resolved.
bool Within(const std::string& folder, const std::string& real) {
  auto rel = safepath::RelInside(folder, real);
  return rel.has_value();
}

}  // namespace

base::Result<Guarded> Guard(const Env& env, const std::vector<std::string>& roots, const std::string& path) {
  if (path.empty() || path[0] != '/') return base::Fail("not an absolute path");
  Guarded g;
  g.path = safepath::Clean(path);
  if (::lstat(g.path.c_str(), &g.st) != 0) return base::Fail(base::PathError("lstat", g.path, errno));
  if (S_ISLNK(g.st.st_mode)) return base::Fail("is a symlink");
  if (!S_ISDIR(g.st.st_mode) && !S_ISREG(g.st.st_mode) && !S_ISSOCK(g.st.st_mode) && !S_ISFIFO(g.st.st_mode))
    return base::Fail("is a symlink");
  char* r = ::realpath(g.path.c_str(), nullptr);
  if (!r) return base::Fail(base::PathError("realpath", g.path, errno));
  g.real = r;
  ::free(r);
  if (IsRootish(g.real) || SamePath(g.real, env.Home)) return base::Fail("refusing a top-level folder");
  for (const std::string& t : env.TempDirs) {
    auto rt = RealPath(t);
    if (rt && *rt == g.real) return base::Fail("refusing the temp folder itself");
  }
  bool inside = false;
  for (const std::string& root : roots) {
    auto rr = RealPath(root);
    if (!rr || IsRootish(*rr) || SamePath(*rr, env.Home)) continue;
    if (*rr == g.real || Within(*rr, g.real)) {
      inside = true;
      break;
    }
  }
  if (!inside) return base::Fail("outside the cache's own folder");
  for (const std::string& p : env.Protected) {
    if (p.empty()) continue;
    std::string rp = RealPath(p).value_or(safepath::Clean(p));
    if (rp == g.real || Within(g.real, rp))
      return base::Fail(base::Format("would delete a protected folder (%s)", rp));
  }
  if (S_ISDIR(g.st.st_mode)) {
    struct stat gs {};
    if (::lstat((g.real + "/.git").c_str(), &gs) == 0) return base::Fail("holds a git repository");
  }
  return g;
}

base::Status Remove(const Env& env, const std::vector<std::string>& roots, const std::string& path) {
  auto g = Guard(env, roots, path);
  if (!g) return base::Fail(base::Error(path + ": " + g.error().message(), g.error()));
  const std::string name = base::PathBase(g->real);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Error(base::PathBase(g->path) + ": " + e.message(), e));
  };
  // The resolved folder has no links left, so it is opened element by
  // element without following any: a link put in its way since the check
  // makes the open fail instead of leading elsewhere.
  auto dir = trash::OpenPathNoFollow(base::DirName(g->real));
  if (!dir) return fail(dir.error());
  struct stat now {};
  if (::fstatat(dir->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return fail(base::ErrnoError(errno));
  }
  if (now.st_dev != g->st.st_dev || now.st_ino != g->st.st_ino || (now.st_mode & S_IFMT) != (g->st.st_mode & S_IFMT))
    return fail(base::Error("it changed while it was being checked"));
  if (auto st = trash::RemoveTree(dir->get(), name, g->path); !st) {
    const base::Error* inner = st.error().cause() ? st.error().cause() : &st.error();
    return fail(*inner);
  }
  return base::Ok();
}

std::vector<std::string> SafePaths(const Env& env, const std::vector<std::string>& roots,
                                   const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    auto g = Guard(env, roots, p);
    if (!g) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == g->path;
    if (!seen) out.push_back(g->path);
  }
  return out;
}

std::string SummarizeErrs(const std::vector<std::string>& errs) {
  if (errs.empty()) return "";
  if (errs.size() == 1) return errs[0];
  if (errs.size() == 2) return errs[0] + "; " + errs[1];
  return base::Format("%s; %s; and %d more", errs[0], errs[1], static_cast<int>(errs.size() - 2));
}

}  // namespace quenlor::cleanup
