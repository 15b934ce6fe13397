// Package git: every repository operation of the agent. Each one runs the git
// program as a child process in a project folder (nothing here reads or
// writes repository files itself) and fills a protocol result message.
//
// The package knows the files root only through PathResolver and the
// source-host sign-in only through Auth; it depends on no other service of
// the agent. The daemon's start-up builds one Service per files root and
// binds its hooks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "quenlor/v1/git.pb.h"

namespace quenlor::git {

struct GitRun;
struct RunOutcome;

/// What the repository that git finds for a folder is to the files root:
/// none found, the project's own, or another (one that encloses the root,
/// or whose data lies outside it).
enum class Ownership { kNone, kOwn, kForeign };
class FolderPin;
struct HeldFolder;
class PinTable;

/// Maps request paths to folders and back; the files root service is one.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  /// The absolute path inside the root for a request path relative to the
  /// root ("/" is the root itself), or the resolver's own error when the path
  /// would leave the root.
  virtual base::Result<std::string> Abs(std::string_view path) const = 0;
  /// The request path of an absolute path; nullopt when it lies outside.
  virtual std::optional<std::string> Rel(std::string_view abs) const = 0;
};

/// The source-host sign-in store as the runner sees it.
class Auth {
 public:
  virtual ~Auth() = default;
  /// The environment entries ("KEY=value") that let git use the stored
  /// sign-in; none when nothing is stored. Read once per git process.
  virtual std::vector<std::string> EnvForGit() const = 0;
};

/// The package's error values. Each has a kind of its own, so that callers
/// recognise it with Is also when another error wraps it.
extern const base::Error ErrNotRepo;
extern const base::Error ErrAuthRequired;
extern const base::Error ErrXcodeLicense;
extern const base::Error ErrNoGHCLI;
extern const base::Error ErrGHNoAuth;
extern const base::Error ErrWorkspaceRoot;
extern const base::Error ErrUncommitted;
extern const base::Error ErrPushRejected;

/// True when err is, or wraps, the package error value.
bool Is(const base::Error& err, const base::Error& value);

/// The time a network operation of the runner (fetch, pull, push,
/// ls-remote) may take before git and everything it started are killed.
inline constexpr std::chrono::seconds kDefaultNetworkTimeout{300};

/// The local-only committer address for repositories without an identity.
inline constexpr std::string_view kLocalCommitterEmail = "agent@quenlor.local";
inline constexpr std::string_view kLocalCommitterName = "Quenlor";

/// The repository operations over one files root. Thread-safe: operations
/// keep no state between calls and may run concurrently. The hooks and the
/// network limit are set by the daemon before the service is used.
class Service {
 public:
  /// resolver is required; auth may be null (no sign-in store).
  Service(std::shared_ptr<const PathResolver> resolver, std::shared_ptr<const git::Auth> auth);

 private:
  std::shared_ptr<const PathResolver> resolver_;
  std::shared_ptr<const git::Auth> auth_;
  /// The folders the operations under way hold (FolderPin).
  std::shared_ptr<PinTable> pins_;

 public:
  /// Called after a worktree was added: (repository folder, new worktree folder).
  std::function<void(const std::string&, const std::string&)> OnWorktreeAdded;
  /// Called before a new branch is made from the base: (repository folder).
  std::function<void(const std::string&)> BeforeBranchFromBase;
  /// Called in a background task after a merge commit on the base:
  /// (base worktree folder, base branch).
  std::function<void(const std::string&, const std::string&)> OnBaseSaved;
  /// Called with a worktree folder before the worktree is removed (what is
  /// mounted inside it has to go first); a failure leaves the worktree as
  /// it is and is what the removal returns. Absent: nothing to do.
  std::function<base::Status(const std::string& dir)> BeforeWorktreeRemove;
  /// The time limit of a network operation run through the runner; zero or
  /// less means none.
  std::chrono::nanoseconds network_timeout = kDefaultNetworkTimeout;
  /// Whether git may start the programs that a repository's own
  /// configuration names: hooks, filters, merge drivers and signing
  /// programs. The daemon sets it from the exec switch. Either way the
  /// views never run a repository's diff programs, text converters or
  /// file-system monitor, and transfers never use its ssh command, askpass,
  /// proxy, credential helpers or pack programs.
  bool exec_allowed = true;

  /// The sign-in store, or null.
  const git::Auth* Auth() const { return auth_.get(); }
  const PathResolver& resolver() const { return *resolver_; }

  // Status, history and diffs. Each resolves the request path first and
  // returns the resolver's error unchanged; a folder that is not a
  // repository answers an empty result.
  base::Result<v1::GitStatusResult> Status(std::string_view path) const;
  /// max_count of 0 or less means 50.
  base::Result<v1::GitLogResult> Log(std::string_view path, int32_t max_count) const;
  base::Result<v1::GitLogResult> Incoming(std::string_view path) const;
  base::Result<v1::GitBranchesResult> Branches(std::string_view path) const;
  /// file and commit may be empty.
  base::Result<v1::GitDiffResult> Diff(std::string_view path, std::string_view file, bool staged,
                                       std::string_view commit) const;
  base::Result<v1::GitCommitFilesResult> CommitFiles(std::string_view path, std::string_view commit) const;
  base::Result<v1::GitLineStatsResult> LineStats(std::string_view path) const;

  // Versions: undoing one earlier commit and bringing the project back to
  // an earlier version. Both move forward: each adds a commit on the
  // current branch (or on a detached HEAD) and never rewrites history.
  // Refusals happen before the project is touched; after any failure the
  // tracked files equal the current commit.

  /// Adds a commit that undoes commit (any revision git accepts; a merge is
  /// undone relative to its first parent).
  base::Result<v1::GitCommitResult> RevertCommit(std::string_view path, std::string_view commit) const;
  /// Makes the index and the tracked files those of commit and commits
  /// that with message (when blank, "Restore version <short id>"). Untracked
  /// files in the way of the version's files are never overwritten: the
  /// restore is refused and names them. Restoring the current tree answers
  /// the current commit and adds none.
  base::Result<v1::GitCommitResult> RestoreVersion(std::string_view path, std::string_view commit,
                                                   std::string_view message) const;

  // Staging, commits, branches and remotes. Each resolves the request path
  // first and returns the resolver's error unchanged; git's own complaints
  // come back through the runner. Names and files that a client sends are
  // refused before anything runs when git could read them as options or
  // (files) when they leave the request folder. File names are relative to
  // the request folder and taken literally (no wildcards, no pathspec magic).

  /// default_branch may be empty (git's own default).
  base::Status Init(std::string_view path, std::string_view default_branch) const;
  /// No files: every change under the folder, new files and deletions included.
  base::Status Add(std::string_view path, const std::vector<std::string>& files) const;
  /// No files: everything under the folder.
  base::Status Unstage(std::string_view path, const std::vector<std::string>& files) const;
  /// Restores tracked files from the index and deletes untracked ones
  /// (folders with their untracked contents). files must not be empty.
  base::Status Discard(std::string_view path, const std::vector<std::string>& files) const;
  base::Status Checkout(std::string_view path, std::string_view branch, bool create) const;
  base::Status BranchDelete(std::string_view path, std::string_view name, bool force) const;
  base::Result<v1::GitCommitResult> CommitCreate(std::string_view path, std::string_view message) const;

  /// A folder that is not a repository lists no remotes.
  base::Result<v1::GitRemoteListResult> RemoteList(std::string_view path) const;
  base::Status RemoteAdd(std::string_view path, std::string_view name, std::string_view url) const;
  base::Status RemoteRemove(std::string_view path, std::string_view name) const;
  /// An empty remote fetches "origin".
  base::Status Fetch(std::string_view path, std::string_view remote) const;
  /// A pull that stops on conflicts answers with has_conflicts, not an error.
  base::Result<v1::GitPullResult> Pull(std::string_view path, std::string_view remote,
                                       std::string_view branch) const;
  /// force pushes with a lease, never blindly.
  base::Result<v1::GitPushResult> Push(std::string_view path, std::string_view remote, std::string_view branch,
                                       bool set_upstream, bool force) const;

  // Chat worktrees, merge to base, conflict resolution and sync-ref
  // merges. Paths are request paths of the resolver unless said otherwise.

  /// Makes the folder (created when missing) a project repository with at
  /// least one commit; the files root itself is never initialised.
  base::Status EnsureReady(std::string_view path) const;
  /// Adds a worktree for the branch (made from base_ref, or from the main
  /// checkout's current state when base_ref is empty or "HEAD", when
  /// create_branch is set).
  base::Result<v1::GitWorktreeAddResult> WorktreeAdd(std::string_view repo_path, std::string_view worktree_path,
                                                     std::string_view branch, std::string_view base_ref,
                                                     bool create_branch) const;
  base::Result<v1::GitWorktreeListResult> WorktreeList(std::string_view repo_path) const;
  base::Status WorktreeRemove(std::string_view repo_path, std::string_view worktree_path, bool force) const;

  /// Brings a chat worktree's work into the base branch: the base is merged
  /// into the chat first, then the chat is squashed onto the base checkout
  /// (and committed when commit is set).
  base::Result<v1::GitMergeResult> MergeToBaseOpts(std::string_view worktree_path, bool delete_after,
                                                   bool commit) const;
  base::Result<v1::GitMergeResult> MergeToBase(std::string_view worktree_path, bool delete_after) const {
    return MergeToBaseOpts(worktree_path, delete_after, false);
  }
  /// Finishes a merge that stopped with conflicts, once they are resolved.
  base::Result<v1::GitMergeResult> MergeContinueOpts(std::string_view worktree_path, bool delete_after,
                                                     bool commit) const;
  base::Result<v1::GitMergeResult> MergeContinue(std::string_view worktree_path, bool delete_after) const {
    return MergeContinueOpts(worktree_path, delete_after, false);
  }
  /// Gives up a merge that stopped with conflicts; the base as it was.
  base::Status MergeAbort(std::string_view worktree_path) const;

  /// Settles conflicted files (relative to the worktree) by "ours",
  /// "theirs" or "both", and stages them.
  base::Status ResolveConflict(std::string_view path, const std::vector<std::string>& files,
                               std::string_view strategy) const;
  /// Merges the commits another computer synced for the branch (the
  /// folder's branch when empty) into it.
  base::Result<v1::GitMergeResult> MergeSyncRef(std::string_view path, std::string_view branch) const;
  /// Backs an open sync-ref merge out.
  base::Status BackOutSyncMerge(std::string_view path) const;

  // Repository queries of the worktree and merge operations; each runs in
  // the given absolute folder.

  /// One entry of the porcelain worktree listing.
  struct worktreeEntry {
    std::string dir;
    std::string branch;  ///< short name; empty when detached
    bool isMain = false;
  };
  /// The repository's git common folder, absolute.
  base::Result<std::string> commonDir(const std::string& dir) const;
  /// The short branch name ("HEAD" when detached); empty on failure.
  std::string branchOf(const std::string& dir) const;
  bool isDirty(const std::string& dir) const;
  std::vector<std::string> conflictedFiles(const std::string& dir) const;
  bool branchExists(const std::string& dir, const std::string& branch) const;
  /// The folder of the worktree that has the branch checked out.
  std::optional<std::string> worktreeForBranch(const std::string& dir, const std::string& branch) const;
  std::vector<worktreeEntry> worktreeEntries(const std::string& dir) const;
  /// Runs git directly (no retries, no added lock setting) and gives its
  /// standard output whatever its exit status; for reads whose failure
  /// means no answer.
  std::string runOut(const std::string& dir, const std::vector<std::string>& args) const;

  // Source-host sign-in and repository creation. The sign-in operations
  // reach the store the service was made with (an AuthStore, signin.h);
  // without one they answer "auth not initialized".

  /// installed always set; authenticated and the user name from the store.
  v1::GitHubAuthStatusResult GitHubAuthStatus() const;
  /// A non-empty token is checked and stored; an empty one signs out.
  base::Status GitHubAuthToken(std::string_view token) const;
  base::Result<v1::GitAuthDeviceStartResult> AuthDeviceStart() const;
  /// Never fails: a failure is the result's error text.
  v1::GitAuthDeviceFinishResult AuthDeviceFinish() const;
  base::Status AuthLogout() const;
  /// Creates a repository on the source host for the folder with gh, after
  /// a first commit when the folder has none, and pushes it.
  base::Result<v1::GitHubRepoCreateResult> GitHubRepoCreate(std::string_view path, std::string_view name,
                                                            bool isPrivate, std::string_view description) const;

  // Freshening and transfers: keeping a base branch in step with the same
  // branch on the user's other computers and online, and moving one
  // branch's commits as a bundle. Arguments called path are request paths of
  // the resolver; those called folder are absolute and used as they are.
  // Branch names from outside pass validBranch before anything runs.

  /// Whether commit a is an ancestor of commit b (or the same commit); any
  /// failure, an unknown commit included, reads as false.
  bool isAncestor(const std::string& folder, const std::string& a, const std::string& b) const;
  /// Runs git for a network operation: killed with everything it started
  /// once the limit passes ("git <sub-command>: timed out after <limit>").
  /// No retries and no translation of git's messages.
  base::Result<std::string> runTimed(const std::string& folder, std::chrono::nanoseconds limit,
                                     const std::vector<std::string>& args) const;
  /// Bytes of file content that checking out ref over HEAD would write.
  base::Result<uint64_t> updateBytes(const std::string& folder, const std::string& ref) const;

  /// Writes a bundle of refs/heads/<branch> without the known commits; false
  /// (and no error) when the other side already has everything.
  base::Result<bool> BundleBranch(std::string_view path, const std::string& bundle_file, std::string_view branch,
                                  const std::vector<std::string>& known) const;
  /// Fetches the branch from a bundle into target_ref, which must lie
  /// under "refs/quenlor-pull/" ("invalid ref" otherwise).
  base::Status FetchBundleBranch(std::string_view path, const std::string& bundle_file, std::string_view branch,
                                 std::string_view target_ref) const;

  /// The online remote of a branch and the branch's name there.
  struct OnlineTarget {
    std::string remote;
    std::string branch;
    bool found = false;
  };
  OnlineTarget OnlineRemote(const std::string& folder, std::string_view branch) const;

  /// What a fetch from the online remote gave: the pull refs written (none
  /// when the branch is not online), the remote asked (empty when the branch
  /// has none) and the error, if any.
  struct PullFetch {
    std::vector<std::string> refs;
    std::string remote;
    base::Status status;
  };
  /// Fetches the branch from its online remote into
  /// "refs/quenlor-pull/<remote>/<branch>" (each "/" of the remote's name
  /// turned into "_"), within the limit.
  PullFetch FetchRemoteForPull(std::string_view path, std::string_view branch, std::chrono::nanoseconds limit) const;
  /// The pull refs of the branch ("refs/quenlor-pull/<source>/<branch>",
  /// the source one path component), in git's order; empty on any failure.
  std::vector<std::string> PullRefsFor(std::string_view path, std::string_view branch) const;

  /// A ref among candidates and how many commits it has that HEAD lacks.
  struct RefAhead {
    std::string ref;     ///< the ref's name as given; empty when none
    std::string commit;  ///< its commit id (filled by Diverged)
    int64_t ahead = 0;
  };
  /// The newest of the refs that descend from HEAD; a later ref replaces an
  /// earlier one only by descending from it.
  RefAhead NewestDescendant(std::string_view path, const std::vector<std::string>& refs) const;
  /// The first ref that neither descends from HEAD nor is its ancestor.
  RefAhead Diverged(std::string_view path, const std::vector<std::string>& refs) const;

  /// Outcome words of FastForwardTo.
  static constexpr std::string_view kFFNoBranch = "no-branch";
  static constexpr std::string_view kFFBusy = "busy";
  static constexpr std::string_view kFFUpToDate = "up-to-date";
  static constexpr std::string_view kFFNoSpace = "no-space";
  static constexpr std::string_view kFFUpdated = "updated";
  static constexpr std::string_view kFFClash = "clash";
  static constexpr std::string_view kFFDiverged = "diverged";
  /// Moves the branch checked out at path forward to ref when that is a pure
  /// fast-forward that fits on the disk and meets no local edits; every
  /// refusal is an outcome word and leaves the branch and files unchanged.
  /// Never waits for the merge slot ("busy").
  base::Result<std::string> FastForwardTo(std::string_view path, std::string_view ref) const;

  /// Where a mirror push went ("<remote>/<branch>", empty when the branch
  /// has no online remote) and its error (ErrPushRejected when the online
  /// branch has commits this computer lacks).
  struct MirrorPush {
    std::string target;
    base::Status status;
  };
  /// Pushes the branch to its online remote, never forced, hooks skipped.
  MirrorPush MirrorToRemote(const std::string& folder, std::string_view branch,
                            std::chrono::nanoseconds limit) const;
  /// The branch checked out in the folder; empty when detached or on failure.
  std::string BranchOfDir(const std::string& folder) const;

  // Sync bundles, fast-forward merges and settling synced branches: the git
  // side of a full sync between two of the user's computers. The source
  // lists its branch tips and writes one bundle file of every branch; the
  // target checks that file, fetches its branches into sync refs, notes
  // which computer they came from, fast-forwards what it can and settles
  // the branches that moved on both computers. Nothing here rewrites or
  // drops a commit. Paths are request paths of the resolver; bundle files
  // are absolute paths of files the agent made.

  /// The committer of every commit sync makes on its own.
  static constexpr std::string_view kSyncName = "Quenlor Sync";
  static constexpr std::string_view kSyncEmail = "sync@quenlor.invalid";
  /// The message of the snapshot commit that protects unsaved work.
  static constexpr std::string_view kSnapshotBeforeSync = "quenlor: snapshot before sync";
  /// The refs a full bundle is fetched into: the sync ref of each branch
  /// and the mark of the computer it last came from (device "/" branch).
  static constexpr std::string_view kSyncRefs = "refs/quenlor-sync/";
  static constexpr std::string_view kSyncFromRefs = "refs/quenlor-sync-from/";

  /// The result of a fast-forward from the sync ref.
  struct MergeOutcome {
    std::string Branch;
    /// "created", "up-to-date", "updated" or "diverged".
    std::string Outcome;
    std::string OldSha;  ///< the local branch before; empty when it did not exist
    std::string NewSha;  ///< the sync ref's commit
  };
  /// The result of settling a branch with its sync ref.
  struct SettleResult {
    /// "up-to-date", "updated", "kept-local", "took-synced", "combined" or "clash".
    std::string Outcome;
    /// "took-synced" after automatic settling: the paths this computer had
    /// changed (at most 20); "clash": the paths left unsettled.
    std::vector<std::string> Files;
    std::string Sha;                      ///< the branch's commit afterwards
    std::vector<std::string> OnlyLocal;   ///< "clash": subjects only here (at most 8)
    std::vector<std::string> OnlySynced;  ///< "clash": subjects only there (at most 8)
  };

  /// Makes sure the folder is a repository of its own: true when it already
  /// was one; otherwise the folder is made and an empty repository on
  /// "main" is created in it (false).
  base::Result<bool> EnsureRepo(std::string_view path) const;
  /// Each local branch's short name with its commit id.
  base::Result<std::map<std::string, std::string>> RefTips(std::string_view path) const;
  /// The checked-out branch; an error on a detached HEAD.
  base::Result<std::string> CurrentBranch(std::string_view path) const;
  /// The ids (in the given order) that name an object in the repository.
  base::Result<std::vector<std::string>> HasObjects(std::string_view path, const std::vector<std::string>& ids) const;
  /// Whether the folder has uncommitted changes.
  base::Result<bool> IsDirty(std::string_view path) const;
  /// Commits every change (new files and deletions too) with the sync
  /// identity and answers the new commit; fails when there is nothing to
  /// commit, so callers check IsDirty first.
  base::Result<std::string> WipCommit(std::string_view path, std::string_view message) const;
  /// Writes a bundle of every branch to bundle_file, leaving out the known
  /// commits (which the other side has); false, and no file, when there is
  /// nothing the other side lacks. Never leaves a partial file behind.
  base::Result<bool> BundleCreate(std::string_view path, const std::string& bundle_file,
                                  const std::vector<std::string>& known) const;
  /// Checks a received bundle against the repository: its form, that every
  /// commit it builds on is present, and that its data is whole. Reads the
  /// file; changes nothing.
  base::Status BundleVerify(std::string_view path, const std::string& bundle_file) const;
  /// Fetches every branch of the bundle, forced, into its sync ref; no local
  /// branch and no working file is touched.
  base::Status FetchBundle(std::string_view path, const std::string& bundle_file) const;
  /// Notes that the branch's sync ref came from the device (one mark per
  /// branch). Bad names are ignored without an error.
  base::Status MarkSyncFrom(std::string_view path, std::string_view branch, std::string_view device) const;
  /// Moves the branch forward to its sync ref when that is a fast-forward
  /// (or creates it); "diverged" leaves it to SettleSynced. Takes the
  /// repository's merge slot, then its cut lock.
  base::Result<MergeOutcome> MergeFfOnly(std::string_view path, std::string_view branch) const;
  /// Brings the branch (the checked-out one when empty) together with its
  /// sync ref without losing either side. prefer: empty (automatic),
  /// "local" or "synced"; from labels the other computer in commit messages
  /// ("your other computer" when empty).
  base::Result<SettleResult> SettleSynced(std::string_view path, std::string_view branch, std::string_view prefer,
                                          std::string_view from) const;

  // The steps of a settle; each runs in the given absolute folder.

  /// One side of a diverged branch since the common ancestor.
  struct side {
    std::string tip;
    /// Every path that differs between the ancestor and the tip (an empty
    /// id: deleted).
    std::map<std::string, std::string> changed;
    /// Every blob any commit of the side wrote at a path.
    std::map<std::string, std::set<std::string>> seen;
    /// Every path any commit of the side deleted.
    std::set<std::string> deleted;
    /// The whole tree of the tip: path to blob id.
    std::map<std::string, std::string> files;
  };
  base::Result<side> sideOf(const std::string& dir, const std::string& ancestor, const std::string& tip) const;
  /// Whether one side's version of a path (an empty id: deleted) is settled
  /// by the other side.
  bool settledBy(const std::string& dir, const std::string& path, const std::string& id, const side& other) const;
  bool allSettled(const std::string& dir, const side& one, const side& other) const;
  std::vector<std::string> unsettled(const std::string& dir, const side& one, const side& other) const;
  /// Whether two blobs are the same text but for line endings and trailing
  /// spaces (never for binary or over-large blobs).
  bool sameButSpacing(const std::string& dir, const std::string& a, const std::string& b) const;
  /// A blob's content; an error when it cannot be read or exceeds max_bytes.
  base::Result<std::string> blob(const std::string& dir, const std::string& id, uint64_t max_bytes) const;
  /// Paths to their stage blobs (index 1 to 3) of a merge in progress.
  std::map<std::string, std::array<std::string, 4>> unmergedStages(const std::string& dir) const;
  /// Takes "--ours" or "--theirs" for a conflicted file; exists is whether
  /// that side has the file.
  base::Status takeSide(const std::string& dir, const std::string& path, const std::string& which,
                        bool exists) const;
  /// Moves the branch from old_sha to new_sha: the working files follow
  /// when it is checked out.
  base::Status moveBranch(const std::string& dir, const std::string& branch, bool checked_out,
                          const std::string& old_sha, const std::string& new_sha) const;
  /// A merge commit of local and synced whose files are exactly kept's.
  base::Result<std::string> oneSidedMerge(const std::string& dir, const std::string& branch, bool checked_out,
                                          const std::string& local, const std::string& synced,
                                          const std::string& kept, const std::string& message) const;
  /// Lets git merge the synced commit into the checked-out branch and
  /// settles each conflicted file; "clash" when a person must decide.
  base::Result<SettleResult> combine(const std::string& dir, const std::string& local, const std::string& synced,
                                     const side& ours, const side& theirs, const std::string& label) const;
  /// Fills the commit subjects only on each side.
  void withVersions(const std::string& dir, const std::string& local, const std::string& synced,
                    SettleResult& result) const;

  // Helpers shared by the operations of the package; each takes an
  // absolute folder.

  /// Runs git with the arguments (at least one) in the folder, with input
  /// on its standard input when not empty, and returns its standard output
  /// exactly as written. Retries while another git holds the index lock and
  /// translates git's complaints into the package's error values.
  base::Result<std::string> runInput(const std::string& dir, std::string_view input,
                                     const std::vector<std::string>& args) const;
  /// runInput without input.
  base::Result<std::string> run(const std::string& dir, const std::vector<std::string>& args) const {
    return runInput(dir, {}, args);
  }
  /// run for a git that writes a file the service names into out_dir, a
  /// folder of the agent's own outside the project (a bundle).
  base::Result<std::string> runWritingTo(const std::string& dir, const std::string& out_dir,
                                         const std::vector<std::string>& args) const;
  /// Whether the repository git finds for the folder is the project's own
  /// (not one that encloses the files root, such as a home-folder dotfiles
  /// repository).
  bool ownsRepo(const std::string& dir) const;
  /// ownsRepo, telling a folder in no repository from one in a repository
  /// that is not the project's.
  Ownership ownership(const std::string& dir) const;
  /// Whether the folder is the files root itself.
  bool isWorkspaceRoot(const std::string& dir) const;
  /// Gives the repository a local committer identity when it has none.
  void ensureIdentity(const std::string& dir) const;
  /// Whether HEAD names no commit yet.
  bool isUnborn(const std::string& dir) const;
  /// Whether the current branch has an upstream.
  bool hasUpstream(const std::string& dir) const;
  /// Whether a merge is in progress in the folder.
  bool mergeInProgress(const std::string& dir) const;

  /// The environment of every git the service starts: ours (without the
  /// variables that point git at a repository), then the entries the
  /// service adds, then the sign-in entries; later entries replace earlier
  /// ones of the same name.
  std::vector<std::string> gitEnv() const;
  /// Starts one git and waits for it; every git of the service starts here
  /// (launch.h).
  RunOutcome launch(const GitRun& run) const;
  /// The runner over a prepared run: runInput's retries and translation.
  base::Result<std::string> runChecked(const GitRun& run) const;
  /// The folders above which git looks for no repository when it runs in
  /// dir: the one above the files root, and the one above the served
  /// folder from elsewhere that holds dir.
  std::vector<std::string> ceilings(const std::string& dir) const;
  /// The folder served from elsewhere (outside the files root) whose top
  /// holds dir, links resolved; nullopt for a folder of the root (by its
  /// name: a link in the root that leads out is no such folder).
  std::optional<std::string> servedTop(const std::string& dir) const;
  /// The ruleset that lets a git in the held folder (dir by name) change
  /// files beneath it, the files root, the served folder from elsewhere
  /// that holds it, out_dir (when not empty) and the signing program's
  /// folders (GnuPG's home and its sockets') only, and with scratch also
  /// beneath the temporary and the user's cache folder; an invalid Fd when
  /// the kernel cannot hold it to that.
  base::Result<base::Fd> confinement(const HeldFolder& held, const std::string& dir, const std::string& out_dir,
                                     bool scratch) const;

  // The folder of an operation. Each resolves the request path with Abs
  // and holds the folder open in pin for as long as pin lives: every git of
  // the service that runs in the returned path then enters that very
  // folder, whatever is put at the path meanwhile. A folder that the
  // descriptor shows to lie outside the files root is refused.

  /// The request's folder; a missing folder is not held (git then fails
  /// to start in it).
  base::Result<std::string> openFolder(std::string_view path, FolderPin& pin) const;
  /// openFolder, and ErrNotRepo when git finds a repository there that is
  /// not the project's own (ownsRepo); a folder in no repository passes.
  base::Result<std::string> openRepo(std::string_view path, FolderPin& pin) const;
  /// Whether a path, links resolved, is the files root, lies below it, or
  /// lies in a folder the resolver serves from elsewhere.
  bool served(const std::string& path) const;
  /// Checks the addresses of the remotes (names or addresses) that a
  /// transfer in dir may use (with push, their push addresses): a local one
  /// (a folder or a file:// address) must lead to a folder the files root
  /// serves, or the transfer is refused. True when one of them is local.
  base::Result<bool> checkRemotes(const std::string& dir, const std::vector<std::string>& remotes, bool push) const;
};

// Freshening and transfers: package functions.

/// Whether a branch name from outside passes the branch-name rule: 1 to 200
/// bytes of ASCII letters, digits, ".", "_", "-" and "/", not beginning
/// with "-" or "/", not ending with "/" or ".lock", without ".." or "//".
bool validBranch(std::string_view name);
/// True when the folder's volume is low on space: under 2 GiB free, or
/// under 20 GiB and under 5 % of the volume. A failed query is not low.
bool LowDisk(const std::string& folder);
/// Free bytes for the agent's user on the folder's volume; 0 when unknown.
uint64_t FreeBytesAt(const std::string& folder);

/// The path with every symbolic link resolved, or, when that fails, the
/// path cleaned lexically.
std::string canonPath(std::string_view path);

/// Runs git "worktree" "repair" for the worktree folders (absolute) in the
/// repository folder; nothing to do without worktrees. Needs no Service.
base::Status RepairWorktrees(const std::string& repo_dir, const std::vector<std::string>& worktree_dirs);
/// Moves every file below the chat worktree's media folders to the same
/// place under dest, leaving a file where it is when dest already has one.
void CarryChatMedia(const std::string& chat_dir, const std::string& dest_dir);

}  // namespace quenlor::git
