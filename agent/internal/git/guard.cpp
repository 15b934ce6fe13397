// The ownership guard, the fallback committer identity and the small
// repository tests the operations share.
#include <filesystem>
#include <system_error>

#include "agent/internal/git/git.h"
#include "pkg/base/strings.h"

namespace quenlor::git {
namespace fs = std::filesystem;

namespace {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::string canonPath(std::string_view path) {
  std::error_code ec;
  fs::path c = fs::canonical(fs::path(path), ec);
  if (ec) return CleanPath(path);
  return c.string();
}

bool Service::isWorkspaceRoot(const std::string& dir) const {
  auto root = resolver_->Abs("/");
  if (!root) return false;
  return canonPath(dir) == canonPath(*root);
}

bool Service::ownsRepo(const std::string& dir) const {
  auto top_out = run(dir, {"rev-parse", "--show-toplevel"});
  if (!top_out) return false;
  const std::string top = canonPath(base::TrimSpace(*top_out));
  auto root_abs = resolver_->Abs("/");
  if (!root_abs) return true;
  const std::string root = canonPath(*root_abs);
  // The root is its own repository's; a repository that holds the root
  // from above (a dotfiles repository in the home folder) is nobody's
  // project, for the root as for anything below it.
  if (canonPath(dir) == root) return top == root;
  const fs::path rel = fs::path(root).lexically_relative(fs::path(top));
  if (rel.empty()) return true;
  const std::string r = rel.string();
  if (r == ".") return false;
  if (r == ".." || base::HasPrefix(r, "../")) return true;
  return false;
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
