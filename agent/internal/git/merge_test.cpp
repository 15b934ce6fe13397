#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/state.h"
#include "agent/internal/git/wt_internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kCheckpoint = "WIP checkpoint (auto-saved by Quenlor before merging another chat)";

class GitMerge : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_ = Folder("p", true);
  }
  /// A chat worktree of the project on its own branch; returns its request path.
  std::string Chat(const std::string& name) {
    const std::string rel = ".quenlor/worktrees/p/" + name;
    auto r = svc_->WorktreeAdd("p", rel, name, "", true);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return rel;
  }
  std::string Abs(const std::string& rel) { return root_ + "/" + rel; }
  std::string Status(const std::string& dir) { return Git(dir, {"status", "--porcelain"}); }
  bool HasRef(const std::string& ref) {
    return Trim(svc_->runOut(repo_, {"rev-parse", "--verify", "--quiet", ref})) != "";
  }
  /// A chat whose change to README.md conflicts with one committed on the base.
  std::string ConflictingChat(const std::string& name) {
    const std::string chat = Chat(name);
    Commit(Abs(chat), "README.md", "chat " + name + "\n", "chat edit");
    Commit(repo_, "README.md", "base edit\n", "base edit " + name);
    return chat;
  }
  std::string repo_;
};

TEST_F(GitMerge, SquashesSeveralCommitsOntoTheBaseStaged) {
  const std::string chat = Chat("c1");
  for (int i = 0; i < 3; ++i) Commit(Abs(chat), base::Format("f%d.txt", i), "x\n", base::Format("step %d", i));
  const std::string before = Head(repo_);
  auto res = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "merged") << res->detail();
  EXPECT_EQ(res->base_branch(), "main");
  EXPECT_EQ(res->commit(), "");
  EXPECT_EQ(Head(repo_), before);
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "f0.txt\nf1.txt\nf2.txt\n");
  EXPECT_TRUE(HasRef("refs/quenlor/last-merged/c1"));
  EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
  EXPECT_TRUE(fs::exists(Abs(chat)));
}

TEST_F(GitMerge, CommitOnMakesOneCommitAndTellsTheHook) {
  const std::string chat = Chat("c1");
  Commit(Abs(chat), "a.txt", "a\n", "first step");
  Commit(Abs(chat), "b.txt", "b\n", "add the b file");
  std::mutex mu;
  std::vector<std::string> saved;
  std::atomic<bool> called{false};
  svc_->OnBaseSaved = [&](const std::string& dir, const std::string& branch) {
    std::lock_guard l(mu);
    saved.push_back(dir + "|" + branch);
    called = true;
  };
  const std::string before = Head(repo_);
  auto res = svc_->MergeToBaseOpts(chat, false, true);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "merged") << res->detail();
  EXPECT_EQ(res->commit(), Head(repo_));
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD~1"})), before);
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s"}), "add the b file\n");
  EXPECT_EQ(Status(repo_), "");
  for (int i = 0; i < 3000 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard l(mu);
  EXPECT_EQ(saved, std::vector<std::string>{repo_ + "|main"});
}

TEST_F(GitMerge, DirtyBaseKeepsItsCommitAndHoldsBothChanges) {
  const std::string chat = Chat("c1");
  Commit(Abs(chat), "chat.txt", "from chat\n", "chat work");
  WriteFile(repo_ + "/README.md", "user edit\n");
  WriteFile(repo_ + "/untracked.txt", "user file\n");
  const std::string before = Head(repo_);
  auto res = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "merged") << res->detail();
  EXPECT_EQ(Head(repo_), before);
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "README.md\nchat.txt\nuntracked.txt\n");
  EXPECT_EQ(ReadFile(repo_ + "/README.md"), "user edit\n");
  EXPECT_EQ(Git(repo_, {"log", "main", "--format=%s"}).find(kCheckpoint), std::string::npos);
  // The same chat again after more work: only the new change is applied.
  Commit(Abs(chat), "chat2.txt", "more\n", "more chat work");
  auto again = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status(), "merged");
  EXPECT_EQ(again->detail(), "applied the chat's incremental changes onto the staged base");
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "README.md\nchat.txt\nchat2.txt\nuntracked.txt\n");
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "refs/quenlor/last-merged/c1"})), Head(Abs(chat)));
}

TEST_F(GitMerge, ConflictResolvedThenContinuedAndOtherChatsRefused) {
  const std::string chat = ConflictingChat("c1");
  const std::string other = Chat("c2");
  Commit(Abs(other), "other.txt", "o\n", "other work");
  const std::string base_before = Head(repo_);

  auto res = svc_->MergeToBase(chat, true);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->status(), "conflicts") << res->detail();
  EXPECT_EQ(res->detail(), "resolve the conflicts in this worktree, then continue the merge");
  ASSERT_EQ(res->conflicts_size(), 1);
  EXPECT_EQ(res->conflicts(0), "README.md");
  EXPECT_TRUE(HasRef("refs/quenlor/merge-baseline"));

  // The other chat can neither finish nor give up this merge, nor start its own.
  auto cont = svc_->MergeContinue(other, false);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status(), "error");
  EXPECT_EQ(cont->detail(), "another chat's merge is open in this project; continue or abort it from that chat first");
  auto abort = svc_->MergeAbort(other);
  ASSERT_FALSE(abort);
  EXPECT_EQ(abort.error().message(), "another chat's merge is open in this project; abort it from that chat");
  const auto saved_timeout = mergeAcquireTimeout;
  mergeAcquireTimeout = std::chrono::milliseconds(200);
  auto busy = svc_->MergeToBase(other, false);
  mergeAcquireTimeout = saved_timeout;
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status(), "busy");
  EXPECT_EQ(busy->detail(), "another merge is in progress; try again shortly");
  EXPECT_TRUE(svc_->mergeInProgress(Abs(chat)));

  // A continue with markers still in the file keeps the merge open.
  auto early = svc_->MergeContinue(chat, true);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status(), "conflicts");
  EXPECT_EQ(early->detail(), "conflict markers remain — finish resolving, then continue");
  ASSERT_EQ(early->conflicts_size(), 1);
  EXPECT_EQ(early->conflicts(0), "README.md");

  // Keep the chat's side ("ours" in the chat worktree), record something, continue.
  ASSERT_TRUE(svc_->ResolveConflict(chat, {"README.md"}, "ours"));
  WriteFile(repo_ + "/.git/info/exclude", "recordings/\n");  // recordings are never committed
  WriteFile(Abs(chat) + "/recordings/day1/clip.mp4", "video");
  WriteFile(repo_ + "/recordings/day1/keep.mp4", "existing");
  WriteFile(Abs(chat) + "/recordings/day1/keep.mp4", "chat copy");
  std::vector<std::string> removed;
  svc_->BeforeWorktreeRemove = [&](const std::string& d) -> base::Status {
    removed.push_back(d);
    return base::Fail("busy mount");  // ignored by the merge's clean-up
  };
  auto done = svc_->MergeContinueOpts(chat, true, true);
  EXPECT_EQ(removed, std::vector<std::string>{Abs(chat)});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status(), "merged") << done->detail();
  EXPECT_EQ(ReadFile(repo_ + "/README.md"), "chat c1\n");
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD~1"})), base_before);
  EXPECT_EQ(done->commit(), Head(repo_));
  // delete_after: worktree, branch and last-merged ref gone; recordings carried.
  EXPECT_FALSE(fs::exists(Abs(chat)));
  EXPECT_FALSE(HasRef("refs/heads/c1"));
  EXPECT_FALSE(HasRef("refs/quenlor/last-merged/c1"));
  EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
  EXPECT_EQ(ReadFile(repo_ + "/recordings/day1/clip.mp4"), "video");
  EXPECT_EQ(ReadFile(repo_ + "/recordings/day1/keep.mp4"), "existing");

  // The slot is free again: the other chat merges.
  auto next = svc_->MergeToBase(other, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status(), "merged") << next->detail();
}

TEST_F(GitMerge, AbortRestoresTheBaseAsItWas) {
  const std::string chat = ConflictingChat("c1");
  WriteFile(repo_ + "/notes.txt", "user notes\n");  // untracked, goes into the checkpoint
  WriteFile(repo_ + "/README.md", "user edit\n");
  const std::string base_head = Head(repo_), chat_head = Head(Abs(chat));
  const std::string base_status = Status(repo_);
  auto res = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status(), "conflicts") << res->detail();
  EXPECT_EQ(Git(repo_, {"log", "-1", "--format=%s"}), std::string(kCheckpoint) + "\n");

  ASSERT_TRUE(svc_->MergeAbort(chat));
  EXPECT_EQ(Head(repo_), base_head);
  EXPECT_EQ(ReadFile(repo_ + "/README.md"), "user edit\n");
  EXPECT_EQ(ReadFile(repo_ + "/notes.txt"), "user notes\n");
  // The user's changes come back staged.
  EXPECT_EQ(Git(repo_, {"diff", "--cached", "--name-only"}), "README.md\nnotes.txt\n");
  EXPECT_NE(base_status, "");
  EXPECT_EQ(Head(Abs(chat)), chat_head);
  EXPECT_EQ(Status(Abs(chat)), "");
  EXPECT_FALSE(svc_->mergeInProgress(Abs(chat)));
  EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
  // A second abort has nothing to do; the slot is free for a new merge.
  EXPECT_TRUE(svc_->MergeAbort(chat));
  auto again = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), "conflicts");
  ASSERT_TRUE(svc_->MergeAbort(chat));
  EXPECT_EQ(Head(repo_), base_head);
}

TEST_F(GitMerge, ContinueWithoutAMergeKeepsStagedChanges) {
  const std::string chat = Chat("c1");
  Commit(Abs(chat), "a.txt", "a\n", "work");
  WriteFile(Abs(chat) + "/staged.txt", "staged only\n");
  Git(Abs(chat), {"add", "staged.txt"});
  const std::string base_head = Head(repo_);
  auto res = svc_->MergeContinueOpts(chat, true, true);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "error");
  EXPECT_EQ(res->detail(), "there is no merge to continue in this chat");
  EXPECT_EQ(Status(Abs(chat)), "A  staged.txt\n");
  EXPECT_EQ(Head(repo_), base_head);

  // With a merge left open (resolved and committed by hand), staged extras
  // are refused rather than left out of the merge and removed.
  const std::string c2 = ConflictingChat("c2");
  ASSERT_EQ(svc_->MergeToBase(c2, false)->status(), "conflicts");
  WriteFile(Abs(c2) + "/README.md", "settled\n");
  Git(Abs(c2), {"add", "README.md"});
  Git(Abs(c2), {"commit", "-q", "--no-edit"});
  WriteFile(Abs(c2) + "/extra.txt", "extra\n");
  Git(Abs(c2), {"add", "extra.txt"});
  auto refused = svc_->MergeContinue(c2, true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), "error");
  EXPECT_EQ(refused->detail(), "commit your changes before merging");
  EXPECT_EQ(Status(Abs(c2)), "A  extra.txt\n");
  Git(Abs(c2), {"commit", "-q", "-m", "extra"});
  auto ok = svc_->MergeContinue(c2, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status(), "merged") << ok->detail();
  EXPECT_EQ(ReadFile(repo_ + "/extra.txt"), "extra\n");
}

TEST_F(GitMerge, FailedSquashLeavesTheBaseUnchanged) {
  // The base moves on while the chat's conflicts are open, so the squash
  // onto it conflicts part way through.
  const std::string chat = ConflictingChat("c1");
  WriteFile(repo_ + "/user.txt", "user work\n");
  ASSERT_EQ(svc_->MergeToBase(chat, false)->status(), "conflicts");
  Git(repo_, {"reset", "-q", "--soft", "HEAD~1"});  // the user takes the checkpoint back...
  Git(repo_, {"commit", "-q", "-m", "user commit"});  // ...and commits on the base meanwhile
  Commit(repo_, "README.md", "base moved again\n", "base moved");
  const std::string base_head = Head(repo_);
  ASSERT_TRUE(svc_->ResolveConflict(chat, {"README.md"}, "ours"));
  auto res = svc_->MergeContinue(chat, false);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "error");
  EXPECT_TRUE(base::HasPrefix(res->detail(), "could not apply changes onto base (it has conflicting local changes): "))
      << res->detail();
  EXPECT_EQ(Head(repo_), base_head);
  EXPECT_EQ(Status(repo_), "");
  EXPECT_EQ(ReadFile(repo_ + "/README.md"), "base moved again\n");
  EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
}

TEST_F(GitMerge, FailedCheckpointOrHeldIndexLeavesNoCheckpoint) {
  struct Case {
    std::string name;
    bool hook, lock;
  } cases[] = {{"hook", true, false}, {"lock", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = Chat(c.name);
    Commit(Abs(chat), "README.md", "chat side\n", "chat edit");
    WriteFile(repo_ + "/README.md", "user side\n");
    const std::string hook = repo_ + "/.git/hooks/pre-commit";
    if (c.hook) {
      WriteFile(hook, "#!/bin/sh\nexit 1\n");
      ::chmod(hook.c_str(), 0755);
    }
    const std::string lock = repo_ + "/.git/index.lock";
    if (c.lock) WriteFile(lock, "");
    const std::string base_head = Head(repo_);
    auto res = svc_->MergeToBase(chat, false);
    fs::remove(hook);
    fs::remove(lock);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status(), "error");
    EXPECT_TRUE(base::HasPrefix(res->detail(), "could not apply changes onto base")) << res->detail();
    EXPECT_EQ(Head(repo_), base_head);
    EXPECT_EQ(ReadFile(repo_ + "/README.md"), "user side\n");
    EXPECT_EQ(Git(repo_, {"log", "main", "--format=%s"}).find(kCheckpoint), std::string::npos);
    EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
    EXPECT_EQ(Git(repo_, {"diff", "HEAD", "--name-only"}), "README.md\n");
    // The slot was freed.
    auto saved = mergeAcquireTimeout;
    mergeAcquireTimeout = std::chrono::milliseconds(200);
    auto again = svc_->MergeToBase(chat, false);
    mergeAcquireTimeout = saved;
    EXPECT_EQ(again->status(), "conflicts") << again->detail();
    ASSERT_TRUE(svc_->MergeAbort(chat));
    Git(repo_, {"reset", "-q", "--hard"});
  }
}

TEST_F(GitMerge, CorruptIndexIsAnErrorAndChangesNoBranch) {
  struct Case {
    std::string name;
    bool in_chat;
  } cases[] = {{"chatidx", true}, {"baseidx", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = Chat(c.name);
    Commit(Abs(chat), c.name + ".txt", "x\n", "work");
    const std::string base_head = Head(repo_), chat_head = Head(Abs(chat));
    const std::string index =
        c.in_chat ? Trim(Git(Abs(chat), {"rev-parse", "--path-format=absolute", "--git-path", "index"}))
                  : repo_ + "/.git/index";
    const std::string saved = ReadFile(index);
    WriteFile(index, "not an index at all");
    auto res = svc_->MergeToBase(chat, false);
    WriteFile(index, saved);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status(), "error") << res->detail();
    EXPECT_EQ(Head(repo_), base_head);
    EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "refs/heads/" + c.name})), chat_head);
    EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
    EXPECT_FALSE(HasRef("refs/quenlor/last-merged/" + c.name));
    EXPECT_EQ(Status(repo_), "");
  }
}

TEST_F(GitMerge, RefusalsBeforeAnythingChanges) {
  const std::string chat = Chat("c1");
  Commit(Abs(chat), "a.txt", "a\n", "work");
  const std::string base_head = Head(repo_), chat_head = Head(Abs(chat));

  WriteFile(Abs(chat) + "/dirty.txt", "x");
  auto dirty = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->status(), "error");
  EXPECT_EQ(dirty->detail(), "commit your changes before merging");
  fs::remove(Abs(chat) + "/dirty.txt");

  auto on_base = svc_->MergeToBase("p", false);
  ASSERT_TRUE(on_base);
  EXPECT_EQ(on_base->detail(), "this chat is on the base branch; nothing to merge");

  Git(Abs(chat), {"checkout", "-q", "--detach"});
  auto detached = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->status(), "error");
  EXPECT_EQ(detached->detail(),
            "this chat's worktree is not on a branch (detached HEAD); check its branch out before merging");
  Git(Abs(chat), {"checkout", "-q", "c1"});

  auto outside = svc_->MergeToBase("../elsewhere", false);
  EXPECT_FALSE(outside);
  Folder("plain");
  auto plain = svc_->MergeToBase("plain", false);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), ErrNotRepo));

  const std::string empty = Folder("empty");
  Git(empty, {"init", "-q"});
  auto unborn = svc_->MergeToBase("empty", false);
  ASSERT_TRUE(unborn) << unborn.error().message();
  EXPECT_EQ(unborn->status(), "error");
  EXPECT_EQ(unborn->detail(), "this project has no commits yet; nothing to merge");
  EXPECT_EQ(Status(empty), "");

  EXPECT_EQ(Head(repo_), base_head);
  EXPECT_EQ(Head(Abs(chat)), chat_head);
  EXPECT_EQ(Status(repo_), "");
  EXPECT_FALSE(HasRef("refs/quenlor/merge-baseline"));
  // Each refusal freed the slot.
  auto ok = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status(), "merged") << ok->detail();
}

TEST_F(GitMerge, RenamesBinaryAndOddNamesArriveWhole) {
  const std::string japanese = "日本語のメモ.txt", newline = "new\nline.txt";
  Commit(repo_, japanese, "base\n", "add notes");
  const std::string chat = Chat("c1");
  fs::create_directories(Abs(chat) + "/docs");
  Git(Abs(chat), {"mv", "README.md", "docs/readme.md"});
  WriteFile(Abs(chat) + "/img.bin", std::string("\0\1\2\377\0", 5));
  WriteFile(Abs(chat) + "/" + newline, "n\n");
  Commit(Abs(chat), japanese, "chat\n", "odd names");
  Commit(repo_, japanese, "base again\n", "base notes");

  auto res = svc_->MergeToBaseOpts(chat, false, true);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->status(), "conflicts") << res->detail();
  ASSERT_EQ(res->conflicts_size(), 1);
  EXPECT_EQ(res->conflicts(0), japanese);
  ASSERT_TRUE(svc_->ResolveConflict(chat, {res->conflicts(0)}, "theirs"));
  auto done = svc_->MergeContinueOpts(chat, false, true);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->status(), "merged") << done->detail();
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD^{tree}"})), Trim(Git(Abs(chat), {"rev-parse", "HEAD^{tree}"})));
  EXPECT_EQ(ReadFile(repo_ + "/" + japanese), "base again\n");
  EXPECT_EQ(ReadFile(repo_ + "/img.bin"), std::string("\0\1\2\377\0", 5));
  EXPECT_EQ(ReadFile(repo_ + "/" + newline), "n\n");
  EXPECT_FALSE(fs::exists(repo_ + "/README.md"));
  EXPECT_EQ(Status(repo_), "");

  // Later binary and rename changes of the same chat go through the replay.
  WriteFile(Abs(chat) + "/img.bin", std::string("\0\2\0", 3));
  Git(Abs(chat), {"mv", "docs/readme.md", "docs/README"});
  Commit(Abs(chat), "more.txt", "m\n", "more");
  auto replay = svc_->MergeToBase(chat, false);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->detail(), "applied the chat's incremental changes onto the staged base");
  EXPECT_EQ(ReadFile(repo_ + "/img.bin"), std::string("\0\2\0", 3));
  EXPECT_TRUE(fs::exists(repo_ + "/docs/README"));
  EXPECT_EQ(Trim(Git(repo_, {"write-tree"})), Trim(Git(Abs(chat), {"rev-parse", "HEAD^{tree}"})));
}

TEST_F(GitMerge, BaseNotCheckedOutMovesTheBranch) {
  const std::string chat = Chat("c1");
  Commit(Abs(chat), "a.txt", "a\n", "work");
  Git(repo_, {"checkout", "-q", "-b", "other"});
  // The main checkout is on "other" now, so that is the base; put "main"
  // back as the main checkout's branch by switching the main worktree to a
  // detached HEAD: the base is then "main", which no worktree has.
  Git(repo_, {"checkout", "-q", "--detach", "main"});
  auto res = svc_->MergeToBaseOpts(chat, false, true);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "merged") << res->detail();
  EXPECT_EQ(res->base_branch(), "main");
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "refs/heads/main"})), Head(Abs(chat)));
  EXPECT_EQ(res->commit(), Head(Abs(chat)));
}

}  // namespace
}  // namespace quenlor::git::testing
