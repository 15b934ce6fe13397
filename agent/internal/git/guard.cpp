// The ownership guard, the fallback committer identity and the small
// repository tests the operations share.
#include <filesystem>
#include <system_error>

#include "agent/internal/git/git.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::git {
namespace fs = std::filesystem;

std::string canonPath(std::string_view path) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(path), ec);
  if (ec) return safepath::Clean(path);
  return c.string();
}

bool Service::isWorkspaceRoot(const std::string& dir) const {
  auto root = resolver_->Abs("/");
  if (!root) return false;
  return canonPath(dir) == canonPath(*root);
}

bool Service::served(const std::string& path) const {
  const std::string p = canonPath(path);
  if (auto root_abs = resolver_->Abs("/")) {
    const std::string root = canonPath(*root_abs);
    if (p == root) return true;
    const fs::path rel = fs::path(p).lexically_relative(fs::path(root));
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return true;
  }
  // The folders served from elsewhere are known by the resolver alone.
  return resolver_->Rel(p).has_value();
}

Ownership Service::ownership(const std::string& dir) const {
  // The one git that may look above the root: a repository there is
  // foreign, not absent.
  GitRun where;
  where.dir = dir;
  where.args = {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir"};
  where.look_above_root = true;
  const RunOutcome r = launch(where);
  if (!r.ok()) return Ownership::kNone;
  const std::vector<std::string> lines = base::Split(std::string(base::TrimSpace(r.out)), '\n');
  if (lines.size() < 2) return Ownership::kNone;
  const std::string top = canonPath(base::TrimSpace(lines[0]));
  const std::string common = canonPath(base::TrimSpace(lines[1]));
  auto root_abs = resolver_->Abs("/");
  if (!root_abs) return Ownership::kOwn;
  const std::string root = canonPath(*root_abs);
  // The repository lies wholly in what the files root serves: its top and
  // its data both. One that holds the root from above (a dotfiles
  // repository in the home folder) is nobody's project, for the root as
  // for anything below it, and so is one whose data lies elsewhere (a
  // ".git" file pointing out of the root).
  if (!served(top) || !served(common)) return Ownership::kForeign;
  // The root is its own repository's; a folder below it that has no
  // repository of its own is not a project.
  if (canonPath(dir) == root) return top == root ? Ownership::kOwn : Ownership::kForeign;
  return top != root ? Ownership::kOwn : Ownership::kForeign;
}

bool Service::ownsRepo(const std::string& dir) const { return ownership(dir) == Ownership::kOwn; }

base::Result<std::string> Service::openFolder(std::string_view path, FolderPin& pin) const {
  auto dir = resolver_->Abs(path);
  if (!dir) return dir;
  auto held = pin.Hold(pins_, *dir);
  if (!held) return base::Fail(held.error());
  // The check that counts is the one of the folder now held: the path was
  // checked by name, and a link put in its place since leads elsewhere.
  if (*held && !served(pin.RealPath())) {
    pin = FolderPin();
    return base::Fail(base::Format("git: the folder %q lies outside the files root", std::string(path)));
  }
  return dir;
}

base::Result<std::string> Service::openRepo(std::string_view path, FolderPin& pin) const {
  auto dir = openFolder(path, pin);
  if (!dir) return dir;
  // A folder in no repository at all is left to the operation, which
  // answers it as it answers any such folder.
  if (ownership(*dir) == Ownership::kForeign) return base::Fail(ErrNotRepo);
  return dir;
}

void Service::ensureIdentity(const std::string& dir) const {
  auto email = run(dir, {"config", "user.email"});
  if (email && !base::TrimSpace(*email).empty()) return;
  (void)run(dir, {"config", "user.email", std::string(kLocalCommitterEmail)});
  (void)run(dir, {"config", "user.name", std::string(kLocalCommitterName)});
}

bool Service::isUnborn(const std::string& dir) const {
  return !run(dir, {"rev-parse", "--verify", "--quiet", "HEAD"}).has_value();
}

bool Service::hasUpstream(const std::string& dir) const {
  return run(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}).has_value();
}

bool Service::mergeInProgress(const std::string& dir) const {
  return run(dir, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}).has_value();
}

}  // namespace quenlor::git
