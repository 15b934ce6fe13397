// Chat worktrees: preparing a project repository, adding, listing and
// removing the worktrees chats work in, and the repository queries that the
// merge operations share.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "agent/internal/git/git.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/spawn.h"
#include "agent/internal/git/state.h"
#include "agent/internal/git/wt_internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"


namespace quenlor::git {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreIgnore = "# Quenlor chat worktrees: never part of an enclosing repo\n*\n";
constexpr std::string_view kInitialCommit = "Initial commit (Quenlor)";

std::vector<std::string> Lines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& l : base::Split(out, '\n')) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(std::move(l));
  }
  return lines;
}

/// The store folder (".quenlor/worktrees") at or above the parent of path.
std::optional<fs::path> StoreAbove(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.has_filename() == false) p = p.parent_path();
  for (fs::path d = p.parent_path(); !d.empty(); d = d.parent_path()) {
    if (d.filename() == "worktrees" && d.parent_path().filename() == ".quenlor") return d;
    if (d == d.root_path()) break;
  }
  return std::nullopt;
}

/// A branch or revision from a caller that git would read as an option.
bool OptionShaped(std::string_view name) { return !name.empty() && name.front() == '-'; }

}  // namespace

bool samePath(const std::string& a, const std::string& b) { return canonPath(a) == canonPath(b); }

bool inWorktreeStore(const std::string& path) { return StoreAbove(path).has_value(); }

void ignoreWorktreeStore(const std::string& path) {
  auto store = StoreAbove(path);
  if (!store) return;
  const fs::path ignore = *store / ".gitignore";
  std::error_code ec;
  if (fs::exists(ignore, ec) || ec) return;
  {
    std::ofstream f(ignore, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f.write(kStoreIgnore.data(), static_cast<std::streamsize>(kStoreIgnore.size()));
  }
  ::chmod(ignore.c_str(), 0644);
}

// ---- queries ----

base::Result<std::string> Service::commonDir(const std::string& dir) const {
  auto out = run(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

std::string Service::branchOf(const std::string& dir) const {
  auto out = run(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}

bool Service::isDirty(const std::string& dir) const {
  auto out = run(dir, {"status", "--porcelain"});
  return out && !base::TrimSpace(*out).empty();
}

std::vector<std::string> Service::conflictedFiles(const std::string& dir) const {
  std::vector<std::string> files;
  // NUL-separated, so that names git would quote (a newline, non-ASCII
  // letters) come back as the file names a resolve request can use.
  auto out = run(dir, {"diff", "--name-only", "-z", "--diff-filter=U"});
  if (!out) return files;
  for (auto& f : base::Split(*out, '\0')) {
    if (!f.empty()) files.push_back(std::move(f));
  }
  return files;
}

bool Service::branchExists(const std::string& dir, const std::string& branch) const {
  return run(dir, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}).has_value();
}

std::vector<Service::worktreeEntry> Service::worktreeEntries(const std::string& dir) const {
  std::vector<worktreeEntry> entries;
  auto out = run(dir, {"worktree", "list", "--porcelain"});
  if (!out) return entries;
  bool open = false;
  for (const auto& line : Lines(*out)) {
    if (base::HasPrefix(line, "worktree ")) {
      entries.push_back({line.substr(9), "", entries.empty()});
      open = true;
    } else if (line.empty()) {
      open = false;
    } else if (open && base::HasPrefix(line, "branch ")) {
      std::string b = line.substr(7);
      if (base::HasPrefix(b, "refs/heads/")) b.erase(0, 11);
      entries.back().branch = std::move(b);
    }
  }
  return entries;
}

std::optional<std::string> Service::worktreeForBranch(const std::string& dir, const std::string& branch) const {
  for (const auto& e : worktreeEntries(dir)) {
    if (e.branch == branch) return e.dir;
  }
  return std::nullopt;
}

std::string Service::runOut(const std::string& dir, const std::vector<std::string>& args) const {
  GitRun run;
  run.dir = dir;
  run.args = args;
  return launch(run).out;
}

// ---- operations ----

base::Status Service::EnsureReady(std::string_view path) const {
  auto abs = resolver_->Abs(path);
  if (!abs) return base::Fail(abs.error());
  if (auto st = base::MkdirAll(*abs, 0755); !st) return st;
  FolderPin pin;
  auto dir = openFolder(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (isWorkspaceRoot(*dir)) {
    if (!ownsRepo(*dir) || isUnborn(*dir)) return base::Fail(ErrWorkspaceRoot);
    return base::Ok();
  }
  if (!ownsRepo(*dir)) {
    // A repository of the folder's own that is not the project's (its data
    // elsewhere, through a ".git" file) is never made ready in its place.
    std::error_code ec;
    if (fs::exists(fs::path(*dir) / ".git", ec)) return base::Fail(ErrNotRepo);
    if (auto r = run(*dir, {"init", "-q", "-b", "main"}); !r) return base::Fail(r.error());
  }
  ensureIdentity(*dir);
  if (isUnborn(*dir)) {
    if (auto r = run(*dir, {"add", "-A"}); !r) return base::Fail(r.error());
    auto first = run(*dir, {"commit", "--allow-empty", "-m", std::string(kInitialCommit)});
    if (!first) {
      auto again = run(*dir, {"-c", "user.name=" + std::string(kLocalCommitterName), "-c",
                              "user.email=" + std::string(kLocalCommitterEmail), "commit", "--allow-empty", "-m",
                              std::string(kInitialCommit)});
      if (!again) return base::Fail(first.error());
    }
  }
  return base::Ok();
}

base::Result<v1::GitWorktreeAddResult> Service::WorktreeAdd(std::string_view repo_path,
                                                            std::string_view worktree_path, std::string_view branch_in,
                                                            std::string_view base_ref_in, bool create_branch) const {
  const std::string branch(branch_in);
  std::string base_ref(base_ref_in);
  if (branch.empty()) return base::Fail("a worktree needs a branch name");
  if (OptionShaped(branch)) return base::Fail(base::Format("invalid branch name %q", branch));
  if (OptionShaped(base_ref)) return base::Fail(base::Format("invalid base ref %q", base_ref));
  FolderPin pin;
  auto repo = openRepo(repo_path, pin);
  if (!repo) return base::Fail(repo.error());
  auto wt = resolver_->Abs(worktree_path);
  if (!wt) return base::Fail(wt.error());
  if (auto st = base::MkdirAll(fs::path(*wt).parent_path().string(), 0755); !st) return base::Fail(st.error());

  v1::GitWorktreeAddResult result;
  result.set_worktree_path(std::string(worktree_path));
  result.set_branch(branch);

  ignoreWorktreeStore(*wt);

  auto common = commonDir(*repo);
  auto add_lock = addLocks.Get((common ? *common : *repo) + std::string(1, '\0') + branch);
  std::lock_guard add_guard(*add_lock);

  (void)run(*repo, {"worktree", "prune"});

  if (branchExists(*repo, branch)) {
    auto found = worktreeForBranch(*repo, branch);
    if (!found) {
      create_branch = false;
    } else if (samePath(*found, *wt)) {
      return result;
    } else {
      std::error_code ec;
      if (inWorktreeStore(*found) && !fs::exists(*wt, ec)) {
        if (run(*repo, {"worktree", "move", *found, *wt})) return result;
      }
    }
  }

  std::unique_lock<std::mutex> cut_guard;
  if (create_branch && (base_ref.empty() || base_ref == "HEAD")) {
    // A chat cut from an empty project would have nothing to branch from;
    // git's own complaint ("invalid reference: HEAD") says little.
    if (isUnborn(*repo)) return base::Fail("the project has no commits yet; save a first version before starting a chat");
    if (BeforeBranchFromBase) BeforeBranchFromBase(*repo);
    if (common) cut_guard = std::unique_lock(*cutLock(*common));
    if (auto stash = run(*repo, {"stash", "create"})) {
      const std::string id(base::TrimSpace(*stash));
      if (!id.empty()) base_ref = id;
    }
  }

  std::vector<std::string> args;
  if (create_branch) {
    args = {"worktree", "add", "-b", branch, *wt};
    if (!base_ref.empty()) args.push_back(base_ref);
  } else {
    args = {"worktree", "add", *wt, branch};
  }
  if (auto r = run(*repo, args); !r) return base::Fail(r.error());
  if (OnWorktreeAdded) OnWorktreeAdded(*repo, *wt);
  return result;
}

base::Result<v1::GitWorktreeListResult> Service::WorktreeList(std::string_view repo_path) const {
  v1::GitWorktreeListResult result;
  FolderPin pin;
  auto repo = openRepo(repo_path, pin);
  if (!repo) {
    if (Is(repo.error(), ErrNotRepo)) return result;
    return base::Fail(repo.error());
  }
  auto out = run(*repo, {"worktree", "list", "--porcelain"});
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    return base::Fail(out.error());
  }
  v1::GitWorktreeInfo* cur = nullptr;
  for (const auto& line : Lines(*out)) {
    if (base::HasPrefix(line, "worktree ")) {
      const bool first = result.worktrees_size() == 0;
      cur = result.add_worktrees();
      cur->set_worktree_path(resolver_->Rel(line.substr(9)).value_or(""));
      cur->set_is_main(first);
    } else if (line.empty()) {
      cur = nullptr;
    } else if (cur && base::HasPrefix(line, "HEAD ")) {
      cur->set_head(line.substr(5));
    } else if (cur && base::HasPrefix(line, "branch ")) {
      std::string b = line.substr(7);
      if (base::HasPrefix(b, "refs/heads/")) b.erase(0, 11);
      cur->set_branch(std::move(b));
    }
  }
  return result;
}

base::Status Service::WorktreeRemove(std::string_view repo_path, std::string_view worktree_path, bool force) const {
  FolderPin pin;
  auto repo = openRepo(repo_path, pin);
  if (!repo) return base::Fail(repo.error());
  auto wt = resolver_->Abs(worktree_path);
  if (!wt) return base::Fail(wt.error());
  if (BeforeWorktreeRemove) {
    if (auto st = BeforeWorktreeRemove(*wt); !st) return st;
  }
  std::vector<std::string> args = {"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back(*wt);
  if (auto r = run(*repo, args); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status RepairWorktrees(const std::string& repo_dir, const std::vector<std::string>& worktree_dirs) {
  if (worktree_dirs.empty()) return base::Ok();
  // No files root is involved: the folders are absolute already.
  class AnyPath : public PathResolver {
   public:
    base::Result<std::string> Abs(std::string_view p) const override { return std::string(p); }
    std::optional<std::string> Rel(std::string_view) const override { return std::nullopt; }
  };
  const Service svc(std::make_shared<AnyPath>(), nullptr);
  std::vector<std::string> args = {"worktree", "repair"};
  args.insert(args.end(), worktree_dirs.begin(), worktree_dirs.end());
  if (auto r = svc.run(repo_dir, args); !r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace quenlor::git
