// Versions: undoing one earlier commit (a revert) and bringing the whole
// project back to an earlier version (a restore). Both add a new commit and
// never rewrite history.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/internal.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"


namespace quenlor::git {
namespace fs = std::filesystem;

namespace {

/// How many names of untracked files in the way a refusal lists.
constexpr size_t kInTheWayShown = 10;

/// Whether tracked files differ from the current commit (staged or not).
/// Outside a repository there is nothing to lose, so that counts as clean;
/// any other failure (a corrupt index) is returned, since the restore and
/// the revert would otherwise overwrite changes nobody could see.
base::Result<bool> trackedDirty(const Service& svc, const std::string& dir) {
  auto out = svc.run(dir, {"status", "--porcelain", "--untracked-files=no"});
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return false;
    return base::Fail(base::Errorf("couldn't check the project for unsaved changes: %w", out.error()));
  }
  return !base::TrimSpace(*out).empty();
}

/// Versions rewrite the work tree of the whole repository, so they work only
/// in the project's own: never in one that encloses the files root (a
/// dotfiles repository in the home folder), which counts as none.
base::Status ownRepository(const Service& svc, const std::string& dir) {
  if (!svc.run(dir, {"rev-parse", "--show-toplevel"})) return base::Ok();
  if (!svc.ownsRepo(dir)) return base::Fail(ErrNotRepo);
  return base::Ok();
}

/// The checks both operations make before touching the project; answers
/// the full id of the commit.
base::Result<std::string> commonChecks(const Service& svc, const std::string& dir, std::string_view given) {
  const std::string commit(base::TrimSpace(given));
  if (commit.empty() || commit.front() == '-') return base::Fail(base::Format("invalid commit %q", commit));
  if (auto own = ownRepository(svc, dir); !own) return base::Fail(own.error());
  if (svc.mergeInProgress(dir)) return base::Fail("a merge is in progress; finish or abort it first");
  auto dirty = trackedDirty(svc, dir);
  if (!dirty) return base::Fail(dirty.error());
  if (*dirty) return base::Fail(ErrUncommitted);
  auto id = svc.run(dir, {"rev-parse", "--verify", "--quiet", commit + "^{commit}"});
  const std::string hash = id ? std::string(base::TrimSpace(*id)) : std::string();
  // Later steps use the id, so that a ref moving meanwhile changes nothing.
  if (hash.empty()) return base::Fail(base::Format("unknown commit %s", commit));
  return hash;
}

base::Result<v1::GitCommitResult> headResult(const Service& svc, const std::string& dir) {
  const std::string hash(base::TrimSpace(svc.runOut(dir, {"rev-parse", "HEAD"})));
  // An unborn HEAD makes rev-parse print "HEAD" back.
  if (hash.empty() || hash == "HEAD") return base::Fail("no commit");
  v1::GitCommitResult result;
  result.set_hash(hash);
  result.set_short_hash(std::string(base::TrimSpace(svc.runOut(dir, {"rev-parse", "--short", "HEAD"}))));
  return result;
}

/// The NUL-separated names of a -z listing.
std::vector<std::string> zNames(std::string_view out) {
  std::vector<std::string> names;
  for (std::string_view n : SplitN(out, '\0', SIZE_MAX)) {
    if (!n.empty()) names.emplace_back(n);
  }
  return names;
}

/// Untracked files (ignored ones too) that writing the files of the commit
/// would overwrite or remove: a file or link where a file of the version
/// goes, one where a folder of the version goes, and untracked files inside
/// a folder where a file of the version goes. Names are relative to the
/// repository's top folder.
base::Result<std::vector<std::string>> untrackedInTheWay(const Service& svc, const std::string& dir,
                                                         const std::string& hash) {
  auto top_out = svc.run(dir, {"rev-parse", "--show-toplevel"});
  if (!top_out) return base::Fail(top_out.error());
  const std::string top(base::TrimSpace(*top_out));
  auto tree_out = svc.run(top, {"ls-tree", "-r", "-z", "--full-tree", "--name-only", hash});
  if (!tree_out) return base::Fail(tree_out.error());
  auto index_out = svc.run(top, {"ls-files", "-z", "--cached"});
  if (!index_out) return base::Fail(index_out.error());
  const std::vector<std::string> index_names = zNames(*index_out);
  const std::set<std::string> tracked(index_names.begin(), index_names.end());

  std::set<std::string> in_way;
  std::set<std::string> seen_dirs;
  auto exists = [&](const std::string& rel, struct stat& st) { return ::lstat((top + "/" + rel).c_str(), &st) == 0; };
  for (const std::string& name : zNames(*tree_out)) {
    // Each folder on the way to the file must be a folder or a tracked file.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const std::string parent = name.substr(0, slash);
      if (!seen_dirs.insert(parent).second) continue;
      struct stat st;
      if (exists(parent, st) && !S_ISDIR(st.st_mode) && !tracked.contains(parent)) in_way.insert(parent);
    }
    if (tracked.contains(name)) continue;
    struct stat st;
    if (!exists(name, st)) continue;
    if (!S_ISDIR(st.st_mode)) {
      in_way.insert(name);
      continue;
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top + "/" + name, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      std::string rel = it->path().lexically_relative(top).string();
      if (!tracked.contains(rel)) in_way.insert(std::move(rel));
    }
    if (ec) return base::Fail(base::PathError("read", top + "/" + name, ec.value()));
  }
  return std::vector<std::string>(in_way.begin(), in_way.end());
}

base::Error inTheWayError(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size() && i < kInTheWayShown; ++i) {
    if (i) list += ", ";
    list += base::Quote(names[i]);
  }
  if (names.size() > kInTheWayShown) list += base::Format(" and %d more", names.size() - kInTheWayShown);
  return base::Error(base::Format("restore refused: untracked files are in the way: %s; move or remove them first", list));
}

/// Whether a revert or cherry-pick of the user's own is under way; running
/// ours would fail, and aborting it then would throw the user's away.
bool sequenceInProgress(const Service& svc, const std::string& dir) {
  if (svc.run(dir, {"rev-parse", "--verify", "--quiet", "REVERT_HEAD"})) return true;
  if (svc.run(dir, {"rev-parse", "--verify", "--quiet", "CHERRY_PICK_HEAD"})) return true;
  auto seq = svc.run(dir, {"rev-parse", "--path-format=absolute", "--git-path", "sequencer"});
  if (!seq) return false;
  std::error_code ec;
  return fs::exists(std::string(base::TrimSpace(*seq)), ec);
}

/// Puts the index and the tracked files back to the current commit after a
/// restore that could not be committed. Without a commit yet there is no
/// HEAD to reset to, so the empty tree takes its place and the restored
/// files go again (the untracked-files check kept anything else out of
/// their way).
void putBack(const Service& svc, const std::string& dir) {
  if (!svc.isUnborn(dir)) {
    (void)svc.run(dir, {"reset", "--hard", "HEAD"});
    return;
  }
  auto empty = svc.run(dir, {"mktree"});
  if (empty) (void)svc.run(dir, {"read-tree", "-u", "--reset", std::string(base::TrimSpace(*empty))});
}

}  // namespace

base::Result<v1::GitCommitResult> Service::RevertCommit(std::string_view path, std::string_view commit) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto hash = commonChecks(*this, *dir, commit);
  if (!hash) return base::Fail(hash.error());
  if (sequenceInProgress(*this, *dir)) return base::Fail("a revert is in progress; finish or abort it first");
  ensureIdentity(*dir);

  const std::string parents = runOut(*dir, {"rev-list", "--parents", "-n", "1", *hash});
  const bool merge = base::Split(std::string(base::TrimSpace(parents)), ' ').size() > 2;
  std::vector<std::string> args = {"revert", "--no-edit", "--no-gpg-sign"};
  if (merge) args.insert(args.end(), {"-m", "1"});
  args.push_back(*hash);
  auto reverted = run(*dir, args);
  if (!reverted) {
    (void)run(*dir, {"revert", "--abort"});
    return base::Fail(
        base::Format("couldn't undo it cleanly: later changes touched the same lines (%v)", reverted.error()));
  }
  return headResult(*this, *dir);
}

base::Result<v1::GitCommitResult> Service::RestoreVersion(std::string_view path, std::string_view commit,
                                                          std::string_view message) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto hash = commonChecks(*this, *dir, commit);
  if (!hash) return base::Fail(hash.error());

  auto in_way = untrackedInTheWay(*this, *dir, *hash);
  if (!in_way) return base::Fail(base::Format("restore failed: %v", in_way.error()));
  if (!in_way->empty()) return base::Fail(inTheWayError(*in_way));

  if (auto read = run(*dir, {"read-tree", "-u", "--reset", *hash}); !read) {
    return base::Fail(base::Format("restore failed: %v", read.error()));
  }
  if (run(*dir, {"diff", "--cached", "--quiet"})) return headResult(*this, *dir);

  std::string msg(message);
  if (base::TrimSpace(msg).empty()) {
    msg = "Restore version " + std::string(base::TrimSpace(runOut(*dir, {"rev-parse", "--short", *hash})));
  }
  ensureIdentity(*dir);
  if (auto committed = run(*dir, {"commit", "--no-verify", "--no-gpg-sign", "-m", msg}); !committed) {
    putBack(*this, *dir);
    return base::Fail(base::Format("restore failed: %v", committed.error()));
  }
  return headResult(*this, *dir);
}

}  // namespace quenlor::git
