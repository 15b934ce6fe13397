// Merge to base: a chat's branch takes in the base first (conflicts are met
// in the chat worktree, never in the user's checkout), then the chat's work
// is squashed onto the base checkout, staged beside the user's own changes,
// or committed when asked. One merge per repository at a time (the merge
// slot); a merge stopped by conflicts keeps the slot until the chat that
// started it continues or aborts it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/state.h"
#include "agent/internal/git/wt_internal.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::git {
namespace fs = std::filesystem;

std::chrono::nanoseconds mergeAcquireTimeout = std::chrono::seconds(90);

namespace {

constexpr std::string_view kBaselineRef = "refs/quenlor/merge-baseline";
constexpr std::string_view kLastMergedPrefix = "refs/quenlor/last-merged/";
constexpr std::string_view kCheckpointSubject = "WIP checkpoint (auto-saved by Quenlor before merging another chat)";
constexpr std::string_view kFallbackSubject = "Changes from a chat";
constexpr const char* kChatMediaDirs[] = {"recordings"};

constexpr std::string_view kBusy = "another merge is in progress; try again shortly";
constexpr std::string_view kOtherChat =
    "another chat's merge is open in this project; continue or abort it from that chat first";

struct Holders {
  std::mutex mu;
  std::map<std::string, std::string> by_key;
};
Holders& holders() {
  static Holders h;
  return h;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string LastMergedRef(const std::string& branch) { return std::string(kLastMergedPrefix) + branch; }

std::string BaseBranch(const std::vector<Service::worktreeEntry>& entries) {
  if (!entries.empty() && !entries.front().branch.empty()) return entries.front().branch;
  return "main";
}

std::optional<std::string> BaseWorktree(const std::vector<Service::worktreeEntry>& entries, const std::string& base) {
  for (const auto& e : entries) {
    if (e.branch == base) return e.dir;
  }
  return std::nullopt;
}

bool UnderBuildDir(std::string_view path) {
  for (const auto& part : base::Split(path, '/')) {
    if (part == "build") return true;
  }
  return false;
}

std::vector<std::string> Fields0(std::string_view out) {
  std::vector<std::string> v;
  for (auto& f : base::Split(out, '\0')) {
    if (!f.empty()) v.push_back(std::move(f));
  }
  return v;
}

/// Copies src to dst, which must not exist yet; a partial copy is removed.
void CopyFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return;
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (!ok) ::unlink(dst.c_str());
}

}  // namespace

// ---- the merge slot ----

bool acquireMergeSlot(const std::string& key, const std::string& holder, std::chrono::nanoseconds timeout) {
  auto sem = mergeLocks.Get(key);
  if (!sem->try_acquire_for(timeout)) return false;
  std::lock_guard l(holders().mu);
  holders().by_key[key] = holder;
  return true;
}

SlotClaim claimMergeSlot(const std::string& key, const std::string& holder) {
  auto sem = mergeLocks.Get(key);
  std::lock_guard l(holders().mu);
  auto it = holders().by_key.find(key);
  if (it != holders().by_key.end()) return it->second == holder ? SlotClaim::kHeld : SlotClaim::kOther;
  if (!sem->try_acquire()) return SlotClaim::kBusy;
  holders().by_key[key] = holder;
  return SlotClaim::kClaimed;
}

void releaseMergeSlot(const std::string& key, const std::string& holder) {
  auto sem = mergeLocks.Get(key);
  std::lock_guard l(holders().mu);
  auto it = holders().by_key.find(key);
  if (it == holders().by_key.end() || it->second != holder) return;
  holders().by_key.erase(it);
  sem->release();
}

// ---- media ----

void CarryChatMedia(const std::string& chat_dir, const std::string& dest_dir) {
  for (const char* media : kChatMediaDirs) {
    const fs::path root = fs::path(chat_dir) / media;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
      const fs::path rel = it->path().lexically_relative(chat_dir);
      const fs::path dst = fs::path(dest_dir) / rel;
      if (fs::exists(fs::symlink_status(dst, fec))) continue;
      fs::create_directories(dst.parent_path(), fec);
      if (fec) continue;
      if (::rename(it->path().c_str(), dst.c_str()) != 0) CopyFile(it->path().string(), dst.string());
    }
  }
}

// ---- the steps of a merge ----

namespace {

/// The steps of one merge, over the chat worktree and the listing.
class Merge {
 public:
  Merge(const Service& svc, std::string chat, std::string key)
      : svc_(svc), chat_(std::move(chat)), key_(std::move(key)), holder_(canonPath(chat_)) {
    entries_ = svc_.worktreeEntries(chat_);
    base_ = BaseBranch(entries_);
    base_wt_ = BaseWorktree(entries_, base_);
    result_.set_base_branch(base_);
  }

  const std::string& holder() const { return holder_; }
  const std::string& key() const { return key_; }

  v1::GitMergeResult Answer(std::string_view status, std::string_view detail) {
    result_.set_status(std::string(status));
    result_.set_detail(std::string(detail));
    return result_;
  }
  /// Frees the slot, then answers.
  v1::GitMergeResult Release(std::string_view status, std::string_view detail) {
    releaseMergeSlot(key_, holder_);
    return Answer(status, detail);
  }

  base::Result<v1::GitMergeResult> Start(bool delete_after, bool commit) {
    if (!acquireMergeSlot(key_, holder_, mergeAcquireTimeout)) return Answer("busy", kBusy);
    const std::string branch = svc_.branchOf(chat_);
    if (branch == base_) return Release("error", "this chat is on the base branch; nothing to merge");
    if (!svc_.branchExists(chat_, base_)) {
      if (svc_.isUnborn(chat_)) return Release("error", "this project has no commits yet; nothing to merge");
      return Release("error", base::Format("the base branch %q does not exist; check a branch out in the project first", base_));
    }
    if (branch.empty() || branch == "HEAD") {
      return Release("error", "this chat's worktree is not on a branch (detached HEAD); check its branch out before merging");
    }
    if (svc_.isDirty(chat_)) return Release("error", "commit your changes before merging");

    auto replay = ReplayIncremental(branch);
    if (!replay) return Release("error", "incremental replay failed: " + replay.error().message());
    if (*replay) {
      result_.set_status("merged");
      result_.set_detail("applied the chat's incremental changes onto the staged base");
      if (commit) {
        std::lock_guard cut(*cutLock(key_));
        CommitMerged();
      }
      Cleanup(delete_after, branch);
      releaseMergeSlot(key_, holder_);
      return result_;
    }

    const std::string at = Trim(svc_.runOut(chat_, {"rev-parse", "--verify", "--quiet", base_ + "^{commit}"}));
    if (!at.empty()) (void)svc_.run(chat_, {"update-ref", std::string(kBaselineRef), at});
    {
      std::lock_guard cut(*cutLock(key_));
      CheckpointBase();
    }

    auto merged = svc_.run(chat_, {"merge", "--no-edit", base_});
    if (!merged) {
      auto files = svc_.conflictedFiles(chat_);
      if (!files.empty()) {
        for (auto& f : files) result_.add_conflicts(std::move(f));
        return Answer("conflicts", "resolve the conflicts in this worktree, then continue the merge");
      }
      (void)svc_.run(chat_, {"merge", "--abort"});
      {
        std::lock_guard cut(*cutLock(key_));
        FoldBackCheckpoint();
      }
      ClearBaseline();
      return Release("error", merged.error().message());
    }
    return Finalize(delete_after, commit);
  }

  base::Result<v1::GitMergeResult> Continue(bool delete_after, bool commit) {
    const SlotClaim claim = claimMergeSlot(key_, holder_);
    if (claim == SlotClaim::kOther) return Answer("error", kOtherChat);
    if (claim == SlotClaim::kBusy) return Answer("busy", kBusy);
    const bool merging = svc_.mergeInProgress(chat_);
    if (!merging) {
      // A slot that was free means no merge of this chat was running here;
      // without a baseline none was left open by an earlier run either.
      if (claim == SlotClaim::kClaimed && Baseline().empty()) {
        return Release("error", "there is no merge to continue in this chat");
      }
      // Without a merge to commit, changes staged below would be in no
      // commit and would not be merged (and would go with the worktree).
      if (svc_.isDirty(chat_)) return Answer("error", "commit your changes before merging");
    }
    const auto unmerged = svc_.conflictedFiles(chat_);
    if (auto r = svc_.run(chat_, {"add", "-A"}); !r) return Answer("error", r.error().message());
    PurgeLeakedIgnored(chat_);
    auto markers = MarkerFiles();
    if (!markers.empty()) {
      // Files still holding markers go back to their conflicted state, so
      // that a side can still be picked for them; the files are untouched.
      // (update-index takes no "--"; "./" keeps a name from being an option.)
      std::vector<std::string> args = {"update-index", "--unresolve"};
      for (const auto& f : markers) {
        if (std::find(unmerged.begin(), unmerged.end(), f) != unmerged.end()) args.push_back("./" + f);
      }
      if (args.size() > 2) (void)svc_.run(chat_, args);
      for (auto& f : markers) result_.add_conflicts(std::move(f));
      return Answer("conflicts", "conflict markers remain — finish resolving, then continue");
    }
    if (merging) {
      if (auto r = svc_.run(chat_, {"commit", "--no-edit"}); !r) return Answer("error", r.error().message());
    }
    return Finalize(delete_after, commit);
  }

  base::Status Abort() {
    const SlotClaim claim = claimMergeSlot(key_, holder_);
    if (claim == SlotClaim::kOther) {
      return base::Fail("another chat's merge is open in this project; abort it from that chat");
    }
    if (claim == SlotClaim::kBusy) return base::Fail(std::string(kBusy));
    if (svc_.mergeInProgress(chat_)) (void)svc_.run(chat_, {"merge", "--abort"});
    {
      std::lock_guard cut(*cutLock(key_));
      FoldBackCheckpoint();
    }
    ClearBaseline();
    releaseMergeSlot(key_, holder_);
    return base::Ok();
  }

 private:
  std::string Baseline() const {
    return Trim(svc_.runOut(chat_, {"rev-parse", "--verify", "--quiet", std::string(kBaselineRef)}));
  }
  void ClearBaseline() const { (void)svc_.run(chat_, {"update-ref", "-d", std::string(kBaselineRef)}); }

  void CheckpointBase() const {
    if (!base_wt_ || !svc_.isDirty(*base_wt_)) return;
    if (!svc_.run(*base_wt_, {"add", "-A"})) return;
    PurgeLeakedIgnored(*base_wt_);
    if (!svc_.run(*base_wt_, {"commit", "-m", std::string(kCheckpointSubject)})) {
      (void)svc_.run(*base_wt_, {"-c", "user.name=" + std::string(kLocalCommitterName), "-c",
                                 "user.email=" + std::string(kLocalCommitterEmail), "commit", "-m",
                                 std::string(kCheckpointSubject)});
    }
  }

  /// Undoes the checkpoint commit, its changes kept staged, when the base
  /// checkout is still exactly the baseline plus that commit.
  void FoldBackCheckpoint() const {
    if (!base_wt_) return;
    const std::string baseline = Baseline();
    if (baseline.empty()) return;
    if (Trim(svc_.runOut(*base_wt_, {"rev-parse", "--verify", "--quiet", "HEAD~1"})) != baseline) return;
    if (Trim(svc_.runOut(*base_wt_, {"log", "-1", "--format=%s", "HEAD"})) != kCheckpointSubject) return;
    (void)svc_.run(*base_wt_, {"reset", "-q", "--soft", baseline});
  }

  void PurgeLeakedIgnored(const std::string& dir) const {
    auto ignored = svc_.run(dir, {"ls-files", "-z", "-i", "-c", "--exclude-standard"});
    if (!ignored) return;
    auto files = Fields0(*ignored);
    if (files.empty()) return;
    std::set<std::string> in_head;
    if (auto head = svc_.run(dir, {"ls-tree", "-r", "-z", "--name-only", "HEAD"})) {
      for (auto& f : Fields0(*head)) in_head.insert(std::move(f));
    }
    std::vector<std::string> args = {"rm", "--cached", "-q", "--ignore-unmatch", "--"};
    const size_t fixed = args.size();
    for (auto& f : files) {
      if (!in_head.contains(f) || UnderBuildDir(f)) args.push_back(std::move(f));
    }
    if (args.size() > fixed) (void)svc_.run(dir, args);
  }

  std::vector<std::string> MarkerFiles() const {
    std::set<std::string> files;
    const std::string out = svc_.runOut(chat_, {"-c", "core.quotePath=false", "diff", "--cached", "--check"});
    for (const auto& line : base::Split(out, '\n')) {
      if (line.find("conflict marker") == std::string::npos) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      files.insert(line.substr(0, colon));
    }
    return {files.begin(), files.end()};
  }

  /// Applies the chat's changes since its last merge onto the base
  /// checkout. false when the full merge must run instead.
  base::Result<bool> ReplayIncremental(const std::string& branch) const {
    if (!base_wt_ || branch.empty() || branch == "HEAD") return false;
    const std::string ref = LastMergedRef(branch);
    const std::string last = Trim(svc_.runOut(chat_, {"rev-parse", "--verify", "--quiet", ref}));
    if (last.empty()) return false;
    const std::string tip = Trim(svc_.runOut(chat_, {"rev-parse", "HEAD"}));
    if (tip.empty()) return false;
    if (!svc_.run(chat_, {"merge-base", "--is-ancestor", last, tip})) return false;
    if (!svc_.run(*base_wt_, {"add", "-A"})) return false;
    PurgeLeakedIgnored(*base_wt_);
    auto patch = svc_.run(chat_, {"diff", "--binary", "--full-index", last, tip, "--"});
    if (!patch) return false;
    if (!patch->empty()) {
      if (!svc_.runInput(*base_wt_, *patch, {"apply", "--check", "--index", "--whitespace=nowarn", "-"})) {
        if (!svc_.runInput(*base_wt_, *patch, {"apply", "--reverse", "--check", "--index", "--whitespace=nowarn", "-"}))
          return false;
      } else if (auto r = svc_.runInput(*base_wt_, *patch, {"apply", "--index", "--whitespace=nowarn", "-"}); !r) {
        return base::Fail(r.error());
      }
    }
    (void)svc_.run(chat_, {"update-ref", ref, tip});
    return true;
  }

  base::Result<v1::GitMergeResult> Finalize(bool delete_after, bool commit) {
    auto tip_out = svc_.run(chat_, {"rev-parse", "HEAD"});
    if (!tip_out) {
      ClearBaseline();
      releaseMergeSlot(key_, holder_);
      return base::Fail(tip_out.error());
    }
    const std::string tip = Trim(*tip_out);
    const std::string branch = svc_.branchOf(chat_);
    {
      std::lock_guard cut(*cutLock(key_));
      if (base_wt_) {
        // git merge refuses to start over staged changes, so only a squash
        // that began on a clean index can leave anything half-applied.
        const bool index_clean = svc_.run(*base_wt_, {"diff", "--cached", "--quiet"}).has_value();
        auto squash = svc_.run(*base_wt_, {"merge", "--squash", tip});
        if (!squash) {
          if (index_clean) (void)svc_.run(*base_wt_, {"reset", "-q", "--merge"});
          FoldBackCheckpoint();
          ClearBaseline();
          releaseMergeSlot(key_, holder_);
          return Answer("error",
                        "could not apply changes onto base (it has conflicting local changes): " + squash.error().message());
        }
        FoldBackCheckpoint();
      } else if (auto moved = svc_.run(chat_, {"update-ref", "refs/heads/" + base_, tip}); !moved) {
        ClearBaseline();
        releaseMergeSlot(key_, holder_);
        return Answer("error", "advance base failed: " + moved.error().message());
      }
      ClearBaseline();
      if (!branch.empty() && branch != "HEAD") (void)svc_.run(chat_, {"update-ref", LastMergedRef(branch), tip});
      result_.set_status("merged");
      if (commit) CommitMerged();
    }
    Cleanup(delete_after, branch);
    releaseMergeSlot(key_, holder_);
    return result_;
  }

  void CommitMerged() {
    if (!base_wt_) {
      result_.set_commit(Trim(svc_.runOut(chat_, {"rev-parse", "refs/heads/" + base_})));
      return;
    }
    if (svc_.run(*base_wt_, {"diff", "--cached", "--quiet"})) return;
    svc_.ensureIdentity(*base_wt_);
    auto c = svc_.run(*base_wt_, {"commit", "--no-verify", "--no-gpg-sign", "-m", ChatSubject()});
    if (!c) {
      result_.set_detail(
          Trim(result_.detail() + " (merged, but the auto-save commit failed: " + c.error().message() + ")"));
      return;
    }
    const std::string id = Trim(svc_.runOut(*base_wt_, {"rev-parse", "HEAD"}));
    result_.set_commit(id);
    if (svc_.OnBaseSaved && !id.empty()) {
      std::thread([hook = svc_.OnBaseSaved, dir = *base_wt_, base = base_] {
        base::SetThreadName("git.basesaved");
        hook(dir, base);
      }).detach();
    }
  }

  std::string ChatSubject() const {
    const std::string s = Trim(svc_.runOut(chat_, {"log", "-1", "--no-merges", "--format=%s", "HEAD"}));
    if (s.empty() || s == kCheckpointSubject) return std::string(kFallbackSubject);
    return s;
  }

  void Cleanup(bool delete_after, const std::string& branch) const {
    if (!delete_after) return;
    std::optional<std::string> target;
    if (!entries_.empty() && !samePath(entries_.front().dir, chat_)) {
      target = entries_.front().dir;
    } else {
      target = base_wt_;
    }
    if (!target || samePath(*target, chat_)) return;
    CarryChatMedia(chat_, *target);
    if (svc_.BeforeWorktreeRemove) (void)svc_.BeforeWorktreeRemove(chat_);
    (void)svc_.run(*target, {"worktree", "remove", "--force", chat_});
    if (!branch.empty() && branch != "HEAD") {
      (void)svc_.run(*target, {"branch", "-D", branch});
      (void)svc_.run(*target, {"update-ref", "-d", LastMergedRef(branch)});
    }
  }

  const Service& svc_;
  std::string chat_, key_, holder_;
  std::vector<Service::worktreeEntry> entries_;
  std::string base_;
  std::optional<std::string> base_wt_;
  v1::GitMergeResult result_;
};

/// Runs step on the merge of the chat worktree at the request path; the
/// resolver's error, or the error of a folder that is no repository, as it
/// came.
template <typename Step>
base::Result<v1::GitMergeResult> RunMerge(const Service& svc, std::string_view worktree_path, Step&& step) {
  FolderPin pin;
  auto chat = svc.openRepo(worktree_path, pin);
  if (!chat) return base::Fail(chat.error());
  auto key = svc.commonDir(*chat);
  if (!key) return base::Fail(key.error());
  Merge m(svc, *chat, *key);
  return step(m);
}

}  // namespace

base::Result<v1::GitMergeResult> Service::MergeToBaseOpts(std::string_view worktree_path, bool delete_after,
                                                          bool commit) const {
  return RunMerge(*this, worktree_path, [&](Merge& m) { return m.Start(delete_after, commit); });
}

base::Result<v1::GitMergeResult> Service::MergeContinueOpts(std::string_view worktree_path, bool delete_after,
                                                            bool commit) const {
  return RunMerge(*this, worktree_path, [&](Merge& m) { return m.Continue(delete_after, commit); });
}

base::Status Service::MergeAbort(std::string_view worktree_path) const {
  FolderPin pin;
  auto chat = openRepo(worktree_path, pin);
  if (!chat) {
    if (Is(chat.error(), ErrNotRepo)) return base::Ok();  // not a repository: nothing is open there
    return base::Fail(chat.error());
  }
  auto key = commonDir(*chat);
  if (!key) return base::Ok();  // not a repository: nothing is open there
  Merge m(*this, *chat, *key);
  return m.Abort();
}

}  // namespace quenlor::git
