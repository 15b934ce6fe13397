// Sync bundles between two real repositories: a "source" clone that writes
// the bundle and a "target" clone that checks, fetches and fast-forwards it.
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/settle_internal.h"
#include "agent/internal/git/state.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

class GitSyncBundle : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    src_ = Folder("source", true);
    Git(src_, {"branch", "feature/x"});
    tgt_ = root_ + "/target";
    Git(root_, {"clone", "-q", src_, tgt_});
    Git(tgt_, {"branch", "feature/x", "origin/feature/x"});
    bundle_ = tmp_.Join("sync.bundle");
  }
  /// The source's bundle of what the target lacks, as the sync writes it.
  bool MakeBundle() {
    std::vector<std::string> tips;
    auto src_tips = svc_->RefTips("source");
    EXPECT_TRUE(src_tips) << src_tips.error().message();
    for (const auto& [name, id] : *src_tips) tips.push_back(id);
    auto tgt_tips = svc_->RefTips("target");
    EXPECT_TRUE(tgt_tips);
    for (const auto& [name, id] : *tgt_tips) tips.push_back(id);
    // What the target has of both sides' tips is what the source leaves
    // out; the target's own tips are unknown to the source when both moved.
    auto known = svc_->HasObjects("target", tips);
    EXPECT_TRUE(known);
    auto made = svc_->BundleCreate("source", bundle_, *known);
    EXPECT_TRUE(made) << made.error().message();
    return made && *made;
  }
  /// Verify, fetch and fast-forward one branch on the target.
  Service::MergeOutcome Receive(const std::string& branch) {
    auto verified = svc_->BundleVerify("target", bundle_);
    EXPECT_TRUE(verified) << verified.error().message();
    auto fetched = svc_->FetchBundle("target", bundle_);
    EXPECT_TRUE(fetched) << fetched.error().message();
    auto merged = svc_->MergeFfOnly("target", branch);
    EXPECT_TRUE(merged) << merged.error().message();
    return merged ? *merged : Service::MergeOutcome{};
  }
  /// Everything a refusal must leave as it was: refs, index and work tree.
  std::string Snapshot(const std::string& dir) {
    return Git(dir, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "|" +
           Git(dir, {"status", "--porcelain", "-uall"}) + "|" + ReadFile(dir + "/README.md");
  }
  std::string src_, tgt_, bundle_;
};

TEST_F(GitSyncBundle, OneSidedChangeFastForwardsTheCheckedOutBranch) {
  const std::string before = Head(tgt_);
  Commit(src_, "README.md", "changed on the source\n", "source edit");
  ASSERT_TRUE(MakeBundle());
  auto out = Receive("main");
  EXPECT_EQ(out.Branch, "main");
  EXPECT_EQ(out.Outcome, "updated");
  EXPECT_EQ(out.OldSha, before);
  EXPECT_EQ(out.NewSha, Head(src_));
  EXPECT_EQ(Head(tgt_), Head(src_));
  EXPECT_EQ(ReadFile(tgt_ + "/README.md"), "changed on the source\n");
  EXPECT_EQ(Git(tgt_, {"status", "--porcelain"}), "");
  // Again: nothing new, and the source writes no bundle at all.
  fs::remove(bundle_);
  auto again = svc_->BundleCreate("source", bundle_, {Head(tgt_), Trim(Git(tgt_, {"rev-parse", "feature/x"}))});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(bundle_));
  auto up = svc_->MergeFfOnly("target", "main");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Outcome, "up-to-date");
}

TEST_F(GitSyncBundle, BranchNotCheckedOutMovesWithoutTouchingFiles) {
  Git(src_, {"checkout", "-q", "feature/x"});
  Commit(src_, "README.md", "feature work\n", "feature edit");
  Git(src_, {"checkout", "-q", "main"});
  Git(src_, {"branch", "fresh", "feature/x"});
  ASSERT_TRUE(MakeBundle());
  auto out = Receive("feature/x");
  EXPECT_EQ(out.Outcome, "updated");
  EXPECT_EQ(Trim(Git(tgt_, {"rev-parse", "feature/x"})), Trim(Git(src_, {"rev-parse", "feature/x"})));
  auto fresh = svc_->MergeFfOnly("target", "fresh");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Outcome, "created");
  EXPECT_EQ(fresh->OldSha, "");
  EXPECT_EQ(ReadFile(tgt_ + "/README.md"), "hello\n");
  EXPECT_EQ(Trim(Git(tgt_, {"symbolic-ref", "--short", "HEAD"})), "main");
  EXPECT_EQ(Git(tgt_, {"status", "--porcelain"}), "");
}

TEST_F(GitSyncBundle, BranchOpenInAnotherWorktreeMovesWithItsFiles) {
  const std::string wt = tmp_.Join("feature-wt");
  Git(tgt_, {"worktree", "add", "-q", wt, "feature/x"});
  WriteFile(wt + "/draft.txt", "unsaved\n");
  Git(src_, {"checkout", "-q", "feature/x"});
  Commit(src_, "f.txt", "feature\n", "feature edit");
  ASSERT_TRUE(MakeBundle());
  auto out = Receive("feature/x");
  EXPECT_EQ(out.Outcome, "updated");
  EXPECT_EQ(Head(wt), Head(src_));
  EXPECT_EQ(ReadFile(wt + "/f.txt"), "feature\n");
  EXPECT_EQ(Git(wt, {"status", "--porcelain"}), "?? draft.txt\n");
  EXPECT_EQ(Git(tgt_, {"status", "--porcelain"}), "");
}

TEST_F(GitSyncBundle, BothSidesChangedIsDivergedAndNothingMoves) {
  Commit(src_, "a.txt", "source\n", "source edit");
  Commit(tgt_, "b.txt", "target\n", "target edit");
  ASSERT_TRUE(MakeBundle());
  const std::string before = Snapshot(tgt_);
  const std::string head = Head(tgt_);
  auto out = Receive("main");
  EXPECT_EQ(out.Outcome, "diverged");
  EXPECT_EQ(Head(tgt_), head);
  EXPECT_EQ(Trim(Git(tgt_, {"rev-parse", "refs/quenlor-sync/main"})), Head(src_));
  // Only the sync refs were added.
  EXPECT_EQ(Git(tgt_, {"status", "--porcelain"}), "");
  EXPECT_NE(before, Snapshot(tgt_));  // the sync refs
  // The local branch ahead of the sync ref is "diverged" as well.
  Git(tgt_, {"update-ref", "refs/quenlor-sync/main", Trim(Git(tgt_, {"rev-parse", "HEAD~1"}))});
  auto ahead = svc_->MergeFfOnly("target", "main");
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->Outcome, "diverged");
  EXPECT_EQ(Head(tgt_), head);
  // A branch the bundle did not carry.
  auto none = svc_->MergeFfOnly("target", "nothing-here");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Outcome, "diverged");
}

TEST_F(GitSyncBundle, UncommittedWorkOnTheTargetIsKept) {
  Commit(src_, "README.md", "changed on the source\n", "source edit");
  ASSERT_TRUE(MakeBundle());
  ASSERT_TRUE(svc_->BundleVerify("target", bundle_));
  ASSERT_TRUE(svc_->FetchBundle("target", bundle_));
  // An unsaved edit of the file the fast-forward would change: refused.
  WriteFile(tgt_ + "/README.md", "unsaved here\n");
  const std::string head = Head(tgt_);
  auto refused = svc_->MergeFfOnly("target", "main");
  EXPECT_FALSE(refused);
  EXPECT_EQ(Head(tgt_), head);
  EXPECT_EQ(ReadFile(tgt_ + "/README.md"), "unsaved here\n");
  // Protected by a snapshot commit, the branch is then ahead: diverged.
  auto dirty = svc_->IsDirty("target");
  ASSERT_TRUE(dirty);
  EXPECT_TRUE(*dirty);
  auto wip = svc_->WipCommit("target", Service::kSnapshotBeforeSync);
  ASSERT_TRUE(wip) << wip.error().message();
  EXPECT_EQ(*wip, Head(tgt_));
  EXPECT_EQ(Trim(Git(tgt_, {"log", "-1", "--format=%an <%ae>|%cn|%s"})),
            "Quenlor Sync <sync@quenlor.invalid>|Quenlor Sync|quenlor: snapshot before sync");
  EXPECT_EQ(svc_->runOut(tgt_, {"config", "--local", "user.name"}), "");
  auto after = svc_->MergeFfOnly("target", "main");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Outcome, "diverged");
  EXPECT_EQ(ReadFile(tgt_ + "/README.md"), "unsaved here\n");
  // With nothing to commit the snapshot fails, named by git's command word.
  auto nothing = svc_->WipCommit("target", Service::kSnapshotBeforeSync);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(base::HasPrefix(nothing.error().message(), "git commit: ")) << nothing.error().message();
}

TEST_F(GitSyncBundle, UnsavedEditElsewhereRidesAlongTheFastForward) {
  Commit(tgt_, "notes.txt", "v1\n", "notes");
  Git(src_, {"pull", "-q", tgt_, "main"});
  Commit(src_, "README.md", "changed on the source\n", "source edit");
  ASSERT_TRUE(MakeBundle());
  WriteFile(tgt_ + "/notes.txt", "unsaved\n");
  WriteFile(tgt_ + "/new.txt", "untracked\n");
  auto out = Receive("main");
  EXPECT_EQ(out.Outcome, "updated");
  EXPECT_EQ(ReadFile(tgt_ + "/README.md"), "changed on the source\n");
  EXPECT_EQ(ReadFile(tgt_ + "/notes.txt"), "unsaved\n");
  EXPECT_EQ(ReadFile(tgt_ + "/new.txt"), "untracked\n");
}

TEST_F(GitSyncBundle, FirstSyncIntoANewRepositoryChecksTheBranchOut) {
  auto existed = svc_->EnsureRepo("fresh/copy");
  ASSERT_TRUE(existed) << existed.error().message();
  EXPECT_FALSE(*existed);
  const std::string dir = root_ + "/fresh/copy";
  EXPECT_EQ(Trim(Git(dir, {"symbolic-ref", "--short", "HEAD"})), "main");
  auto tips = svc_->RefTips("fresh/copy");
  ASSERT_TRUE(tips);
  EXPECT_TRUE(tips->empty());
  auto again = svc_->EnsureRepo("fresh/copy");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // The files root itself is never made a repository.
  auto root = svc_->EnsureRepo("/");
  ASSERT_FALSE(root);
  EXPECT_TRUE(Is(root.error(), ErrWorkspaceRoot));
  EXPECT_FALSE(fs::exists(root_ + "/.git"));

  Git(src_, {"checkout", "-q", "feature/x"});
  Commit(src_, "f.txt", "feature\n", "feature edit");
  auto made = svc_->BundleCreate("source", bundle_, {});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  ASSERT_TRUE(svc_->BundleVerify("fresh/copy", bundle_));
  ASSERT_TRUE(svc_->FetchBundle("fresh/copy", bundle_));
  // The first branch fills the unborn checkout, whichever it is.
  auto first = svc_->MergeFfOnly("fresh/copy", "feature/x");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Outcome, "created");
  EXPECT_EQ(ReadFile(dir + "/f.txt"), "feature\n");
  auto second = svc_->MergeFfOnly("fresh/copy", "main");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Outcome, "created");
  EXPECT_EQ(Trim(Git(dir, {"symbolic-ref", "--short", "HEAD"})), "feature/x");
  auto current = svc_->CurrentBranch("fresh/copy");
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, "feature/x");
}

TEST_F(GitSyncBundle, BadBundlesAreRefusedAndTheTargetIsUntouched) {
  Commit(src_, "README.md", "changed on the source\n", "source edit");
  for (int i = 0; i < 20; ++i) Commit(src_, "data.txt", std::string(4000, static_cast<char>('a' + i)), "more");
  ASSERT_TRUE(MakeBundle());
  const std::string good = ReadFile(bundle_);
  const size_t pack = good.find("\n\nPACK");
  ASSERT_NE(pack, std::string::npos);

  // A bundle from another project, built on a commit the target lacks.
  const std::string other = Folder("other");
  Git(other, {"init", "-q"});
  Commit(other, "o.txt", "another project\n", "first");
  const std::string other_base = Head(other);
  Commit(other, "o.txt", "other\n", "other edit");
  const std::string foreign = tmp_.Join("foreign.bundle");
  auto made = svc_->BundleCreate("other", foreign, {other_base});
  ASSERT_TRUE(made && *made);

  struct Case {
    std::string name, content, want;
  };
  std::string corrupt = good;
  corrupt[pack + (good.size() - pack) / 2] ^= 0x5a;
  std::string bad_head = good;
  bad_head[pack + 2] = 'Q';
  const std::vector<Case> cases = {
      {"truncated", good.substr(0, pack + (good.size() - pack) / 2), "damaged or incomplete"},
      {"cut in its header", good.substr(0, pack / 2), "damaged or incomplete"},
      {"corrupt", corrupt, "damaged or incomplete"},
      {"not a pack", bad_head, "damaged or incomplete"},
      {"not a bundle", "just some text\n", "not a git bundle"},
      {"empty", "", "damaged or incomplete"},
      {"foreign", ReadFile(foreign), "doesn't fit this repository"},
  };
  const std::string before = Snapshot(tgt_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp_.Join("bad.bundle");
    WriteFile(file, c.content);
    auto verified = svc_->BundleVerify("target", file);
    ASSERT_FALSE(verified);
    EXPECT_NE(verified.error().message().find(c.want), std::string::npos) << verified.error().message();
    // Fetched anyway, git refuses too and no ref moves.
    EXPECT_FALSE(svc_->FetchBundle("target", file));
    EXPECT_EQ(Snapshot(tgt_), before);
  }
  // A bundle file given as a relative path or option-shaped.
  for (const std::string file : {"sync.bundle", "--all", ""}) {
    EXPECT_FALSE(svc_->BundleVerify("target", file)) << file;
    EXPECT_FALSE(svc_->FetchBundle("target", file)) << file;
    EXPECT_FALSE(svc_->BundleCreate("source", file, {})) << file;
  }
  EXPECT_FALSE(fs::exists(src_ + "/sync.bundle"));
  EXPECT_EQ(Snapshot(tgt_), before);
  // The good one still goes through.
  EXPECT_EQ(Receive("main").Outcome, "updated");
}

TEST_F(GitSyncBundle, TipsAndObjects) {
  Git(src_, {"tag", "main"});  // a tag of a branch's name
  auto tips = svc_->RefTips("source");
  ASSERT_TRUE(tips);
  const std::map<std::string, std::string> want = {{"feature/x", Head(src_)}, {"main", Head(src_)}};
  EXPECT_EQ(*tips, want);

  Commit(src_, "only-here.txt", "x\n", "source only");
  const std::string missing = Head(src_);
  const std::string present = Head(tgt_);
  auto has = svc_->HasObjects("target", {missing, "", present, "-p", "HEAD", present});
  ASSERT_TRUE(has);
  EXPECT_EQ(*has, (std::vector<std::string>{present, present}));
  EXPECT_FALSE(svc_->HasObjects("../outside", {present}));
  EXPECT_FALSE(svc_->CurrentBranch("../outside"));

  Git(tgt_, {"checkout", "-q", "--detach"});
  EXPECT_FALSE(svc_->CurrentBranch("target"));
}

TEST_F(GitSyncBundle, MarksKeepOneComputerPerBranch) {
  const std::string id = Head(tgt_);
  Git(tgt_, {"update-ref", "refs/quenlor-sync/feature/x", id});
  Git(tgt_, {"update-ref", "refs/quenlor-sync/x", id});
  ASSERT_TRUE(svc_->MarkSyncFrom("target", "feature/x", "d1"));
  ASSERT_TRUE(svc_->MarkSyncFrom("target", "x", "d1"));
  ASSERT_TRUE(svc_->MarkSyncFrom("target", "feature/x", "d2"));
  auto marks = [&] { return Git(tgt_, {"for-each-ref", "--format=%(refname)", "refs/quenlor-sync-from/"}); };
  EXPECT_EQ(marks(), "refs/quenlor-sync-from/d1/x\nrefs/quenlor-sync-from/d2/feature/x\n");
  // Bad names and a branch without a sync ref change nothing.
  for (const auto& [branch, device] : std::vector<std::pair<std::string, std::string>>{
           {"feature/x", "a/b"}, {"feature/x", ""}, {"feature/x", "a b"}, {"feature/x", "a..b"},
           {"-x", "d3"}, {"no-sync-ref", "d3"}}) {
    EXPECT_TRUE(svc_->MarkSyncFrom("target", branch, device)) << branch << " " << device;
  }
  EXPECT_EQ(marks(), "refs/quenlor-sync-from/d1/x\nrefs/quenlor-sync-from/d2/feature/x\n");
}

TEST_F(GitSyncBundle, FastForwardRefusesBadNamesAndWaitsForTheMergeSlot) {
  auto bad = svc_->MergeFfOnly("target", "-f");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid branch \"-f\"");
  EXPECT_FALSE(svc_->MergeFfOnly("target", "a..b"));

  Commit(src_, "README.md", "changed on the source\n", "source edit");
  ASSERT_TRUE(MakeBundle());
  ASSERT_TRUE(svc_->FetchBundle("target", bundle_));
  const std::string key = Trim(Git(tgt_, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  auto slot = mergeLocks.Get(key);
  ASSERT_TRUE(slot->try_acquire());
  const auto saved = settleAcquireTimeout;
  settleAcquireTimeout = std::chrono::milliseconds(200);
  const std::string head = Head(tgt_);
  auto busy = svc_->MergeFfOnly("target", "main");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), kSettleBusy);
  EXPECT_EQ(Head(tgt_), head);
  // Freed while it waits, the fast-forward goes ahead.
  settleAcquireTimeout = std::chrono::seconds(30);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slot->release();
  });
  auto moved = svc_->MergeFfOnly("target", "main");
  release.join();
  settleAcquireTimeout = saved;
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Outcome, "updated");
}

}  // namespace
}  // namespace quenlor::git::testing
