// Settling synced branches between two real repositories: the "source"
// clone's commits reach the "target" clone as a bundle (its sync refs), and
// the target settles its branch with them.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/settle_internal.h"
#include "agent/internal/git/state.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

class GitSettle : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    src_ = Folder("source", true);
    tgt_ = root_ + "/target";
    Git(root_, {"clone", "-q", src_, tgt_});
    bundle_ = tmp_.Join("sync.bundle");
  }
  /// The source's branches into the target's sync refs, as a sync does.
  void Sync() {
    fs::remove(bundle_);
    auto made = svc_->BundleCreate("source", bundle_, {});
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(*made);
    ASSERT_TRUE(svc_->BundleVerify("target", bundle_));
    ASSERT_TRUE(svc_->FetchBundle("target", bundle_));
  }
  Service::SettleResult Settle(const std::string& prefer = "", const std::string& branch = "main") {
    auto r = svc_->SettleSynced("target", branch, prefer, "");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Service::SettleResult{};
  }
  std::string Rev(const std::string& dir, const std::string& rev) { return Trim(Git(dir, {"rev-parse", rev})); }
  std::string Status(const std::string& dir) { return Git(dir, {"status", "--porcelain", "-uall"}); }
  bool Merging(const std::string& dir) {
    return !Trim(svc_->runOut(dir, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"})).empty();
  }
  std::string src_, tgt_, bundle_;
};

TEST_F(GitSettle, LocalAheadIsUpToDateAndSyncAheadFastForwards) {
  Commit(tgt_, "a.txt", "here\n", "target ahead");
  Sync();
  const std::string local = Head(tgt_);
  auto ahead = Settle();
  EXPECT_EQ(ahead.Outcome, "up-to-date");
  EXPECT_EQ(ahead.Sha, local);
  EXPECT_EQ(Head(tgt_), local);

  // The sync ref ahead, the branch not checked out: only the ref moves.
  Git(src_, {"pull", "-q", tgt_, "main"});
  Commit(src_, "b.txt", "there\n", "source ahead");
  Sync();
  Git(tgt_, {"checkout", "-q", "-b", "elsewhere"});
  auto updated = Settle();
  EXPECT_EQ(updated.Outcome, "updated");
  EXPECT_EQ(updated.Sha, Head(src_));
  EXPECT_EQ(Rev(tgt_, "main"), Head(src_));
  EXPECT_FALSE(fs::exists(tgt_ + "/b.txt"));
  EXPECT_EQ(Status(tgt_), "");
}

TEST_F(GitSettle, DifferentFilesOnBothSidesCombine) {
  Commit(src_, "src.txt", "from the source\n", "source edit");
  Sync();
  Commit(tgt_, "tgt.txt", "from the target\n", "target edit");
  const std::string local = Head(tgt_);
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "combined");
  EXPECT_EQ(r.Sha, Head(tgt_));
  EXPECT_EQ(Trim(Git(tgt_, {"log", "-1", "--format=%s|%an|%P"})),
            "Combined changes from your other computer|Quenlor Sync|" + local + " " + Head(src_));
  EXPECT_EQ(ReadFile(tgt_ + "/src.txt"), "from the source\n");
  EXPECT_EQ(ReadFile(tgt_ + "/tgt.txt"), "from the target\n");
  EXPECT_EQ(Status(tgt_), "");
  EXPECT_EQ(Rev(tgt_, "refs/quenlor-sync/main"), Head(src_));
}

TEST_F(GitSettle, UnsavedWorkIsSnapshottedIntoTheLocalSide) {
  Commit(src_, "src.txt", "from the source\n", "source edit");
  Sync();
  WriteFile(tgt_ + "/draft.txt", "not saved\n");
  WriteFile(tgt_ + "/README.md", "edited, not saved\n");
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "combined");
  EXPECT_EQ(ReadFile(tgt_ + "/draft.txt"), "not saved\n");
  EXPECT_EQ(ReadFile(tgt_ + "/README.md"), "edited, not saved\n");
  EXPECT_EQ(ReadFile(tgt_ + "/src.txt"), "from the source\n");
  EXPECT_EQ(Trim(Git(tgt_, {"log", "-1", "--format=%s", "HEAD^1"})), "quenlor: snapshot before sync");
  EXPECT_EQ(Status(tgt_), "");
}

TEST_F(GitSettle, OtherSideThatPassedThroughOurContentIsTaken) {
  Commit(tgt_, "a.txt", "version 1\n", "target edit");
  // The source had the same content (as a commit of its own) and went on.
  Commit(src_, "a.txt", "version 1\n", "same content there");
  Commit(src_, "a.txt", "version 2\n", "newer there");
  Sync();
  const std::string local = Head(tgt_);
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "took-synced");
  EXPECT_EQ(r.Files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(r.Sha, Head(tgt_));
  EXPECT_EQ(ReadFile(tgt_ + "/a.txt"), "version 2\n");
  EXPECT_EQ(Trim(Git(tgt_, {"log", "-1", "--format=%s|%P"})),
            "Synced from your other computer: it already had this computer's changes in a newer form|" + local + " " +
                Head(src_));
  EXPECT_EQ(Status(tgt_), "");
}

TEST_F(GitSettle, PathsAreReadAsTheyAre) {
  // Names git would quote or escape, edited here to the content the other
  // computer had before it went on.
  const std::vector<std::string> names = {"a b.txt", "say \"hi\".txt", "two\nlines.txt", "tab\there.txt",
                                          "back\\slash.txt", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5.txt"};
  for (const auto& name : names) {
    Commit(tgt_, name, "version 1\n", "target edit");
    Commit(src_, name, "version 1\n", "same content there");
    Commit(src_, name, "version 2\n", "newer there");
  }
  Sync();
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "took-synced");
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(r.Files, sorted);
  for (const auto& name : names) EXPECT_EQ(ReadFile(tgt_ + "/" + name), "version 2\n") << name;
  EXPECT_EQ(Status(tgt_), "");
}

TEST_F(GitSettle, ConflictedFilesAreSettledOneByOne) {
  Commit(src_, "d.txt", "base\n", "base of d");
  Commit(src_, "a.txt", "base\n", "base of a");
  Git(tgt_, {"pull", "-q", "--ff-only", src_, "main"});
  // a.txt: this computer's version, which the other one had and then deleted.
  Commit(tgt_, "a.txt", "X\n", "target a");
  Commit(src_, "a.txt", "X\n", "source a");
  Git(src_, {"rm", "-q", "a.txt"});
  Git(src_, {"commit", "-q", "-m", "source deletes a"});
  // d.txt: the other computer's version, which this one had before going on.
  Commit(src_, "d.txt", "Y\n", "source d");
  Commit(tgt_, "d.txt", "Y\n", "target d");
  Commit(tgt_, "d.txt", "Z\n", "target d again");
  // Unsettled on both sides, merged by git without conflict.
  Commit(tgt_, "b.txt", "local b\n", "target b");
  Commit(src_, "c.txt", "synced c\n", "source c");
  Sync();
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "combined");
  EXPECT_FALSE(fs::exists(tgt_ + "/a.txt"));
  EXPECT_EQ(ReadFile(tgt_ + "/d.txt"), "Z\n");
  EXPECT_EQ(ReadFile(tgt_ + "/b.txt"), "local b\n");
  EXPECT_EQ(ReadFile(tgt_ + "/c.txt"), "synced c\n");
  EXPECT_EQ(Trim(Git(tgt_, {"ls-tree", "--name-only", "HEAD"})), "README.md\nb.txt\nc.txt\nd.txt");
  EXPECT_EQ(Status(tgt_), "");
  EXPECT_FALSE(Merging(tgt_));
}

TEST_F(GitSettle, ChangesOnlyInSpacingSettleWithoutAClash) {
  Commit(tgt_, "a.txt", "one  \r\ntwo\t\r\n", "target edit");
  Commit(src_, "a.txt", "one\ntwo\n\n\n", "source edit");
  Sync();
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "took-synced");
  EXPECT_EQ(ReadFile(tgt_ + "/a.txt"), "one\ntwo\n\n\n");
}

TEST_F(GitSettle, UndecidableChangesClashAndNothingChanges) {
  Commit(tgt_, "a.txt", "target's line\n", "target edit");
  Commit(src_, "a.txt", "source's line\n", "source edit");
  Commit(src_, "b.txt", "more\n", "second source edit");
  Sync();
  WriteFile(tgt_ + "/draft.txt", "unsaved\n");
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "clash");
  EXPECT_EQ(r.Files, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(r.Sha, Head(tgt_));
  EXPECT_EQ(r.OnlyLocal, (std::vector<std::string>{"Changes that weren't saved yet", "target edit"}));
  EXPECT_EQ(r.OnlySynced, (std::vector<std::string>{"second source edit", "source edit"}));
  EXPECT_FALSE(Merging(tgt_));
  EXPECT_EQ(Status(tgt_), "");
  EXPECT_EQ(ReadFile(tgt_ + "/a.txt"), "target's line\n");
  EXPECT_EQ(ReadFile(tgt_ + "/draft.txt"), "unsaved\n");
}

TEST_F(GitSettle, BinaryOrLargeFilesAreNeverSettledBySpacing) {
  const std::string big(2 * 1024 * 1024 + 10, 'x');
  struct Case {
    std::string name, base, local, synced;
  };
  const std::vector<Case> cases = {
      {"holds a zero byte", std::string("a\0\n", 3), std::string("b\0\n", 3), std::string("b\0  \n", 5)},
      {"above 2 MiB", "a\n" + big + "\n", "b\n" + big + "\n", "b  \n" + big + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = base::Format("f%d.bin", static_cast<int>(&c - cases.data()));
    Commit(src_, file, c.base, "base");
    Git(tgt_, {"pull", "-q", "--ff-only", src_, "main"});
    Commit(tgt_, file, c.local, "target edit");
    Commit(src_, file, c.synced, "source edit");
    Sync();
    const std::string head = Head(tgt_);
    auto r = Settle();
    EXPECT_EQ(r.Outcome, "clash");
    EXPECT_EQ(r.Files, std::vector<std::string>{file});
    EXPECT_EQ(Head(tgt_), head);
    EXPECT_FALSE(Merging(tgt_));
    EXPECT_EQ(Status(tgt_), "");
    // Leave both sides equal for the next case.
    auto taken = Settle("synced");
    EXPECT_EQ(taken.Outcome, "took-synced");
    Git(src_, {"pull", "-q", "--ff-only", tgt_, "main"});
  }
}

TEST_F(GitSettle, HistoriesWithoutACommonCommitClash) {
  const std::string other = Folder("other");
  Git(other, {"init", "-q"});
  Commit(other, "o.txt", "another project\n", "first");
  Git(tgt_, {"fetch", "-q", other, "+main:refs/quenlor-sync/main"});
  const std::string head = Head(tgt_);
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "clash");
  EXPECT_TRUE(r.Files.empty());
  EXPECT_EQ(r.Sha, head);
  EXPECT_EQ(r.OnlyLocal, std::vector<std::string>{"first"});
  EXPECT_EQ(r.OnlySynced, std::vector<std::string>{"first"});
  EXPECT_EQ(Head(tgt_), head);
}

TEST_F(GitSettle, BranchNotCheckedOutClashesWithoutAMergeAttempt) {
  for (int i = 0; i < 25; ++i) {
    const std::string f = base::Format("f%02d.txt", i);
    WriteFile(tgt_ + "/" + f, "target\n");
    WriteFile(src_ + "/" + f, "source\n");
  }
  Git(tgt_, {"add", "-A"});
  Git(tgt_, {"commit", "-q", "-m", "target files"});
  Git(src_, {"add", "-A"});
  Git(src_, {"commit", "-q", "-m", "source files"});
  Sync();
  const std::string local = Head(tgt_);
  Git(tgt_, {"checkout", "-q", "-b", "elsewhere"});
  auto r = Settle();
  EXPECT_EQ(r.Outcome, "clash");
  EXPECT_EQ(r.Files.size(), 20u);
  EXPECT_EQ(r.Sha, local);
  EXPECT_EQ(Rev(tgt_, "main"), local);
  EXPECT_FALSE(Merging(tgt_));
  EXPECT_EQ(Status(tgt_), "");
}

TEST_F(GitSettle, APreferenceKeepsOneSideAndTheOtherInTheHistory) {
  Commit(tgt_, "a.txt", "target\n", "target edit");
  Commit(src_, "a.txt", "source\n", "source edit");
  Sync();
  const std::string local = Head(tgt_);
  auto kept = Settle("local");
  EXPECT_EQ(kept.Outcome, "kept-local");
  EXPECT_EQ(Rev(tgt_, "HEAD^{tree}"), Rev(tgt_, local + "^{tree}"));
  EXPECT_EQ(Rev(tgt_, "HEAD^2"), Head(src_));
  EXPECT_EQ(Trim(Git(tgt_, {"log", "-1", "--format=%s"})),
            "Synced with your other computer: kept this computer's version (the other one stays in the history)");
  EXPECT_EQ(ReadFile(tgt_ + "/a.txt"), "target\n");

  // And the other way round, with a label for the other computer.
  Commit(src_, "a.txt", "source again\n", "source edit 2");
  Sync();
  Commit(tgt_, "b.txt", "b\n", "target edit 2");
  auto taken = svc_->SettleSynced("target", "", "synced", "the laptop");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->Outcome, "took-synced");
  EXPECT_EQ(Rev(tgt_, "HEAD^{tree}"), Rev(src_, "HEAD^{tree}"));
  EXPECT_EQ(Trim(Git(tgt_, {"log", "-1", "--format=%s"})),
            "Synced from the laptop: kept its version (this computer's earlier one stays in the history)");
  EXPECT_EQ(ReadFile(tgt_ + "/a.txt"), "source again\n");
  EXPECT_FALSE(fs::exists(tgt_ + "/b.txt"));
  EXPECT_EQ(Status(tgt_), "");
  // The dropped file is still in the history.
  EXPECT_EQ(Git(tgt_, {"show", "HEAD^1:b.txt"}), "b\n");
}

TEST_F(GitSettle, RefusalsLeaveTheTargetAsItWas) {
  Commit(tgt_, "a.txt", "target\n", "target edit");
  Commit(src_, "a.txt", "source\n", "source edit");
  Sync();
  WriteFile(tgt_ + "/draft.txt", "unsaved\n");
  const std::string head = Head(tgt_);
  struct Case {
    std::string branch, prefer, want;
  };
  const std::vector<Case> cases = {
      {"-x", "", "invalid branch \"-x\""},
      {"a b", "", "invalid branch \"a b\""},
      {"main", "Local", "unknown preference \"Local\""},
      {"nothing", "", "no synced commits to settle for nothing; run the sync again"},
  };
  for (const auto& c : cases) {
    auto r = svc_->SettleSynced("target", c.branch, c.prefer, "");
    ASSERT_FALSE(r) << c.branch;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Head(tgt_), head);
    EXPECT_EQ(Status(tgt_), "?? draft.txt\n");
  }
  EXPECT_FALSE(svc_->SettleSynced("../outside", "main", "", ""));

  // A detached checkout: "HEAD" is the branch, and nothing is snapshotted.
  Git(tgt_, {"checkout", "-q", "--detach"});
  auto detached = svc_->SettleSynced("target", "", "", "");
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "no synced commits to settle for HEAD; run the sync again");
  EXPECT_EQ(Head(tgt_), head);
  EXPECT_EQ(Status(tgt_), "?? draft.txt\n");
  Git(tgt_, {"checkout", "-q", "main"});

  // A merge in progress on the branch.
  // (It stops on the conflict in a.txt.)
  svc_->runOut(tgt_, {"merge", "--no-commit", "--no-ff", "-q", "refs/quenlor-sync/main"});
  ASSERT_TRUE(Merging(tgt_));
  auto merging = svc_->SettleSynced("target", "main", "", "");
  ASSERT_FALSE(merging);
  EXPECT_EQ(merging.error().message(),
            "a combine is already in progress there; finish or cancel it on that computer first");
  EXPECT_TRUE(Merging(tgt_));
}

TEST_F(GitSettle, WaitsForTheMergeSlot) {
  Commit(src_, "src.txt", "s\n", "source edit");
  Sync();
  const std::string key = Trim(Git(tgt_, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  auto slot = mergeLocks.Get(key);
  ASSERT_TRUE(slot->try_acquire());
  const auto saved = settleAcquireTimeout;
  settleAcquireTimeout = std::chrono::milliseconds(200);
  const std::string head = Head(tgt_);
  auto busy = svc_->SettleSynced("target", "main", "", "");
  settleAcquireTimeout = saved;
  slot->release();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "a chat is saving its work on that computer right now; try again in a moment");
  EXPECT_EQ(Head(tgt_), head);
  // The slot and the cut lock are free again afterwards.
  EXPECT_EQ(Settle().Outcome, "updated");
  ASSERT_TRUE(slot->try_acquire());
  slot->release();
  ASSERT_TRUE(cutLock(key)->try_lock());
  cutLock(key)->unlock();
}

TEST_F(GitSettle, ABranchOpenInAnotherWorktreeMovesWithItsFiles) {
  Git(src_, {"branch", "feature"});
  Git(src_, {"checkout", "-q", "feature"});
  Commit(src_, "f.txt", "feature\n", "feature edit");
  Git(tgt_, {"branch", "feature", "origin/main"});
  const std::string wt = tmp_.Join("feature-wt");
  Git(tgt_, {"worktree", "add", "-q", wt, "feature"});
  WriteFile(wt + "/draft.txt", "unsaved in the worktree\n");
  Sync();
  auto r = Settle("", "feature");
  EXPECT_EQ(r.Outcome, "combined");
  EXPECT_EQ(Rev(wt, "HEAD"), r.Sha);
  EXPECT_EQ(ReadFile(wt + "/f.txt"), "feature\n");
  EXPECT_EQ(ReadFile(wt + "/draft.txt"), "unsaved in the worktree\n");
  EXPECT_EQ(Status(wt), "");
  EXPECT_EQ(Status(tgt_), "");
}

TEST(GitSettleText, NormalisesSpacing) {
  const std::vector<std::pair<std::string, std::string>> spacing = {
      {"a  \r\nb\t\n\n\n", "a\nb"},
      {"a\r\n", "a"},
      {"  lead\n", "  lead"},
      {"in  side\n", "in  side"},
      {"", ""},
  };
  for (const auto& [in, want] : spacing) EXPECT_EQ(normalizeSpacing(in), want) << in;
}

TEST(GitSettleText, ReadsRawEntries) {
  using namespace std::string_literals;
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), z(40, '0');
  const std::string out = ":100644 100644 "s + a + " " + b + " M\0dir/a b.txt\0"s +  //
                          ":100644 000000 "s + c + " " + z + " D\0x\ny \"q\"\0"s +    //
                          ":100644 100644 "s + a + " " + b + " R100\0old\0:new\0"s +    //
                          "\n:000000 100644 "s + z + " " + a + " A\0\"quoted\"\0"s +  //
                          ":100644 100644 short M\0lost\0"s;
  std::vector<RawEntry> got;
  eachRaw(out, [&](const RawEntry& e) { got.push_back(e); });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, "dir/a b.txt");
  EXPECT_EQ(got[0].new_id, b);
  EXPECT_EQ(got[0].status, 'M');
  EXPECT_EQ(got[1].path, "x\ny \"q\"");
  EXPECT_EQ(got[1].status, 'D');
  EXPECT_EQ(got[2].path, ":new");
  EXPECT_EQ(got[2].status, 'R');
  EXPECT_EQ(got[3].path, "\"quoted\"");
  EXPECT_EQ(got[3].status, 'A');
}

}  // namespace
}  // namespace quenlor::git::testing
