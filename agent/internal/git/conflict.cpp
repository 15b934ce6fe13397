// Conflict resolution (a side per file, or both sides kept) and merges of
// the commits another of the user's computers synced into a project.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/state.h"
#include "agent/internal/git/wt_internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::git {

namespace {

constexpr std::string_view kSyncRefPrefix = "refs/quenlor-sync/";
constexpr std::string_view kResolveThenCommit = "resolve the conflicts, then commit to finish the merge";

bool MarkerLine(std::string_view line, char c) {
  return line.size() >= 7 && line.substr(0, 7) == std::string(7, c);
}

}  // namespace

/// Rewrites a conflicted file keeping, for each conflict, the first side's
/// lines and then the second side's (a common-ancestor section is dropped).
base::Status resolveBoth(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail(base::PathError("open", path, errno ? errno : EIO));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::Fail(base::PathError("read", path, EIO));
    content = std::move(ss).str();
  }
  const bool final_newline = !content.empty() && content.back() == '\n';
  std::vector<std::string_view> lines;
  {
    std::string_view rest = content;
    if (final_newline) rest.remove_suffix(1);
    if (!content.empty()) {
      for (;;) {
        const size_t i = rest.find('\n');
        if (i == std::string_view::npos) {
          lines.push_back(rest);
          break;
        }
        lines.push_back(rest.substr(0, i));
        rest.remove_prefix(i + 1);
      }
    }
  }
  enum class State { kOutside, kOurs, kAncestor, kTheirs } state = State::kOutside;
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (state == State::kOutside && MarkerLine(line, '<')) {
      state = State::kOurs;
      continue;
    }
    if (state == State::kOurs && MarkerLine(line, '|')) {
      state = State::kAncestor;
      continue;
    }
    if ((state == State::kOurs || state == State::kAncestor) && MarkerLine(line, '=')) {
      state = State::kTheirs;
      continue;
    }
    if (state == State::kTheirs && MarkerLine(line, '>')) {
      state = State::kOutside;
      continue;
    }
    if (state == State::kAncestor) continue;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  if (final_newline && !first) out += '\n';
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return base::Fail(base::PathError("open", path, errno ? errno : EIO));
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    if (!f) return base::Fail(base::PathError("write", path, EIO));
  }
  if (::chmod(path.c_str(), st.st_mode & 07777) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

base::Status Service::ResolveConflict(std::string_view path, const std::vector<std::string>& files,
                                      std::string_view strategy) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (files.empty()) return base::Fail("no files to resolve");
  if (strategy != "ours" && strategy != "theirs" && strategy != "both") {
    return base::Fail(base::Format("unknown resolve strategy %q", strategy));
  }
  // Every file must name a path inside the worktree, before any is touched.
  std::vector<std::string> rel;
  for (const auto& f : files) {
    auto inside = f.empty() || f.front() == '/'
                      ? std::nullopt
                      : safepath::RelInside(*dir, safepath::Clean(*dir + "/" + f));
    // The kept-both file is written by us, so a symbolic link on the way
    // must not lead it out of the worktree either.
    if (inside && *inside != "." && strategy == "both" &&
        !safepath::RelInside(canonPath(*dir), canonPath(*dir + "/" + *inside))) {
      inside.reset();
    }
    if (!inside || *inside == ".") return base::Fail(base::Format("path is outside the repository: %q", f));
    rel.push_back(*inside);
  }
  for (const auto& f : rel) {
    if (strategy == "both") {
      if (auto st = resolveBoth(*dir + "/" + f); !st) return st;
    } else {
      auto r = run(*dir, {"checkout", strategy == "ours" ? "--ours" : "--theirs", "--", f});
      if (!r) return base::Fail(r.error());
    }
    if (auto r = run(*dir, {"add", "--", f}); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<v1::GitMergeResult> Service::MergeSyncRef(std::string_view path, std::string_view branch) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  ensureIdentity(*dir);
  v1::GitMergeResult result;
  auto answer = [&](std::string_view status, std::string detail) {
    result.set_status(std::string(status));
    result.set_detail(std::move(detail));
    return result;
  };
  const std::string target = base::TrimSpace(branch).empty() ? branchOf(*dir) : std::string(branch);
  result.set_base_branch(target);
  // A name git would read as an option, or one that is no branch at all,
  // has no synced commits by definition.
  if (target.empty() || target == "HEAD" || target.front() == '-' ||
      !run(*dir, {"check-ref-format", "--branch", target})) {
    return answer("error", base::Format("not a branch name: %q", target));
  }
  const std::string sync_ref = std::string(kSyncRefPrefix) + target;
  if (!run(*dir, {"rev-parse", "--verify", "--quiet", sync_ref})) {
    return answer("error", "no synced commits to merge for " + target + " — run the sync again");
  }
  if (mergeInProgress(*dir)) {
    for (auto& f : conflictedFiles(*dir)) result.add_conflicts(std::move(f));
    return answer("conflicts", std::string(kResolveThenCommit));
  }
  if (isDirty(*dir)) return answer("error", "the target has uncommitted changes — commit or discard them, then retry");

  // The checkout and the merge move branches: merge slot first, then the
  // cut lock, as every branch move of the package takes them.
  auto key = commonDir(*dir);
  if (!key) return answer("error", key.error().message());
  const std::string holder = "sync-ref " + canonPath(*dir);
  if (!acquireMergeSlot(*key, holder, mergeAcquireTimeout)) {
    return answer("busy", "another merge is in progress; try again shortly");
  }
  struct Release {
    const std::string& key;
    const std::string& holder;
    ~Release() { releaseMergeSlot(key, holder); }
  } release{*key, holder};
  std::lock_guard cut(*cutLock(*key));

  if (branchOf(*dir) != target) {
    if (auto r = run(*dir, {"checkout", target, "--"}); !r) {
      return answer("error", "could not switch to " + target + ": " + r.error().message());
    }
  }
  auto merged = run(*dir, {"merge", "--no-edit", "--no-gpg-sign", sync_ref});
  if (merged) return answer("merged", "merged the synced commits into " + target);
  auto files = conflictedFiles(*dir);
  if (!files.empty()) {
    for (auto& f : files) result.add_conflicts(std::move(f));
    return answer("conflicts", std::string(kResolveThenCommit));
  }
  (void)run(*dir, {"merge", "--abort"});
  return answer("error", merged.error().message());
}

base::Status Service::BackOutSyncMerge(std::string_view path) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (!mergeInProgress(*dir)) return base::Ok();
  if (auto r = run(*dir, {"merge", "--abort"}); !r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace quenlor::git
