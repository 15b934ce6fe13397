#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/state.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

class GitConflict : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_ = Folder("p", true);
  }
  /// A merge of "side" into main left open with the file conflicted.
  void OpenConflict(const std::string& file, const std::string& base, const std::string& ours,
                    const std::string& theirs, bool diff3 = false) {
    Commit(repo_, file, base, "base");
    Git(repo_, {"checkout", "-q", "-b", "side"});
    Commit(repo_, file, theirs, "theirs");
    Git(repo_, {"checkout", "-q", "main"});
    Commit(repo_, file, ours, "ours");
    std::vector<std::string> args;
    if (diff3) args = {"-c", "merge.conflictStyle=diff3"};
    args.insert(args.end(), {"merge", "side"});
    base::Command cmd;  // the merge fails by design; run it without the test helper's check
    cmd.program = "git";
    cmd.args = args;
    cmd.dir = repo_;
    ASSERT_TRUE(base::RunCapture(cmd, std::chrono::seconds(60)));
    ASSERT_TRUE(svc_->mergeInProgress(repo_));
  }
  std::string repo_;
};

TEST_F(GitConflict, PicksASideAndStagesIt) {
  struct Case {
    std::string strategy, want;
  } cases[] = {{"ours", "ours\n"}, {"theirs", "theirs\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy);
    OpenConflict("f.txt", "base\n", "ours\n", "theirs\n");
    ASSERT_TRUE(svc_->ResolveConflict("p", {"f.txt"}, c.strategy));
    EXPECT_EQ(ReadFile(repo_ + "/f.txt"), c.want);
    EXPECT_TRUE(svc_->conflictedFiles(repo_).empty());
    Git(repo_, {"commit", "-q", "--no-edit"});
    Git(repo_, {"branch", "-D", "side"});
  }
}

TEST_F(GitConflict, BothKeepsEachSideInOrder) {
  const std::string base = "a\nb\nc\nd\ne\nf\ng\n=======\n";
  const std::string ours = "a\nB1\nc\nd\ne\nF1\ng\n=======\n";
  const std::string theirs = "a\nB2\nc\nd\ne\nF2\ng\n=======\n";
  OpenConflict("two.txt", base, ours, theirs, true);
  ::chmod((repo_ + "/two.txt").c_str(), 0751);
  ASSERT_TRUE(svc_->ResolveConflict("p", {"two.txt"}, "both"));
  EXPECT_EQ(ReadFile(repo_ + "/two.txt"), "a\nB1\nB2\nc\nd\ne\nF1\nF2\ng\n=======\n");
  struct stat st;
  ASSERT_EQ(::stat((repo_ + "/two.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_TRUE(svc_->conflictedFiles(repo_).empty());
}

TEST_F(GitConflict, BothKeepsAMissingFinalNewlineAndCarriageReturns) {
  OpenConflict("crlf.txt", "x\r\nend", "ours\r\nend", "theirs\r\nend");
  ASSERT_TRUE(svc_->ResolveConflict("p", {"crlf.txt"}, "both"));
  EXPECT_EQ(ReadFile(repo_ + "/crlf.txt"), "ours\r\ntheirs\r\nend");
}

TEST_F(GitConflict, BadRequestsTouchNothing) {
  OpenConflict("f.txt", "base\n", "ours\n", "theirs\n");
  const std::string before = ReadFile(repo_ + "/f.txt");
  struct Case {
    std::vector<std::string> files;
    std::string strategy, want;
  } cases[] = {
      {{}, "ours", "no files to resolve"},
      {{"f.txt"}, "mine", "unknown resolve strategy \"mine\""},
      {{"f.txt", "../../outside.txt"}, "both", "path is outside the repository: \"../../outside.txt\""},
      {{tmp_.Join("outside.txt")}, "ours", "path is outside the repository: \"" + tmp_.Join("outside.txt") + "\""},
      {{"out/outside.txt"}, "both", "path is outside the repository: \"out/outside.txt\""},
  };
  fs::create_directory_symlink(tmp_.path(), repo_ + "/out");
  WriteFile(tmp_.Join("outside.txt"), "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = svc_->ResolveConflict("p", c.files, c.strategy);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(ReadFile(repo_ + "/f.txt"), before);
  EXPECT_EQ(ReadFile(tmp_.Join("outside.txt")), "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n");
  EXPECT_EQ(svc_->conflictedFiles(repo_), std::vector<std::string>{"f.txt"});
  // An option-shaped name is a file name, not an option.
  auto dash = svc_->ResolveConflict("p", {"--theirs"}, "ours");
  EXPECT_FALSE(dash);
  EXPECT_EQ(ReadFile(repo_ + "/f.txt"), before);
}

class GitSyncRef : public GitConflict {
 protected:
  /// The synced tip of main: main's history plus one commit made elsewhere.
  void Synced(const std::string& file, const std::string& content) {
    const std::string head = Trim(Git(repo_, {"rev-parse", "HEAD"}));
    Git(repo_, {"checkout", "-q", "--detach"});
    Commit(repo_, file, content, "from the other computer");
    Git(repo_, {"update-ref", "refs/quenlor-sync/main", Trim(Git(repo_, {"rev-parse", "HEAD"}))});
    Git(repo_, {"checkout", "-q", "main"});
    EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD"})), head);
  }
};

TEST_F(GitSyncRef, MergesIntoTheFoldersBranch) {
  Synced("synced.txt", "s\n");
  Commit(repo_, "local.txt", "l\n", "local");
  auto res = svc_->MergeSyncRef("p", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status(), "merged") << res->detail();
  EXPECT_EQ(res->base_branch(), "main");
  EXPECT_EQ(res->detail(), "merged the synced commits into main");
  EXPECT_EQ(ReadFile(repo_ + "/synced.txt"), "s\n");
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");
}

TEST_F(GitSyncRef, SwitchesToTheTargetBranch) {
  Synced("synced.txt", "s\n");
  Git(repo_, {"checkout", "-q", "-b", "feature"});
  auto res = svc_->MergeSyncRef("p", "main");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status(), "merged") << res->detail();
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"})), "main");
}

TEST_F(GitSyncRef, RefusalsChangeNothing) {
  Synced("synced.txt", "s\n");
  const std::string head = Trim(Git(repo_, {"rev-parse", "HEAD"}));
  auto never = svc_->MergeSyncRef("p", "feature");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->status(), "error");
  EXPECT_EQ(never->detail(), "no synced commits to merge for feature — run the sync again");

  auto dash = svc_->MergeSyncRef("p", "--orphan");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->status(), "error");

  Git(repo_, {"checkout", "-q", "-b", "feature"});
  WriteFile(repo_ + "/README.md", "dirty\n");
  auto dirty = svc_->MergeSyncRef("p", "main");
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->status(), "error");
  EXPECT_EQ(dirty->detail(), "the target has uncommitted changes — commit or discard them, then retry");
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"})), "feature");
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "main"})), head);
  EXPECT_FALSE(svc_->MergeSyncRef("../x", "main"));
}

TEST_F(GitSyncRef, ConflictStaysOpenUntilBackedOut) {
  Synced("README.md", "theirs\n");
  Commit(repo_, "README.md", "ours\n", "local edit");
  const std::string head = Trim(Git(repo_, {"rev-parse", "HEAD"}));
  auto res = svc_->MergeSyncRef("p", "main");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status(), "conflicts") << res->detail();
  EXPECT_EQ(res->detail(), "resolve the conflicts, then commit to finish the merge");
  ASSERT_EQ(res->conflicts_size(), 1);
  EXPECT_EQ(res->conflicts(0), "README.md");
  auto again = svc_->MergeSyncRef("p", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), "conflicts");

  ASSERT_TRUE(svc_->BackOutSyncMerge("p"));
  EXPECT_FALSE(svc_->mergeInProgress(repo_));
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD"})), head);
  EXPECT_EQ(Git(repo_, {"status", "--porcelain"}), "");
  EXPECT_TRUE(svc_->BackOutSyncMerge("p"));

  // Or settled and committed.
  ASSERT_EQ(svc_->MergeSyncRef("p", "main")->status(), "conflicts");
  ASSERT_TRUE(svc_->ResolveConflict("p", {"README.md"}, "both"));
  EXPECT_EQ(ReadFile(repo_ + "/README.md"), "ours\ntheirs\n");
  Git(repo_, {"commit", "-q", "--no-edit"});
  EXPECT_EQ(Trim(Git(repo_, {"rev-parse", "HEAD^2"})), Trim(Git(repo_, {"rev-parse", "refs/quenlor-sync/main"})));
}

TEST_F(GitSyncRef, WaitsForTheMergeSlotAndTheCutLock) {
  Synced("synced.txt", "s\n");
  const std::string key = Trim(Git(repo_, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  auto cut = cutLock(key);
  std::unique_lock held(*cut);
  std::atomic<bool> finished{false};
  std::thread t([&] {
    auto res = svc_->MergeSyncRef("p", "main");
    EXPECT_TRUE(res && res->status() == "merged");
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(fs::exists(repo_ + "/synced.txt"));
  held.unlock();
  t.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(ReadFile(repo_ + "/synced.txt"), "s\n");
}

}  // namespace
}  // namespace quenlor::git::testing
