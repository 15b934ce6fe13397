#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/state.h"
#include "pkg/base/strings.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

using GitWorktree = GitTest;

TEST_F(GitWorktree, AddCutsABranchFromTheMainCheckoutAndCallsTheHooks) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/README.md", "edited but not committed\n");
  std::vector<std::string> before, added;
  svc_->BeforeBranchFromBase = [&](const std::string& r) { before.push_back(r); };
  svc_->OnWorktreeAdded = [&](const std::string& r, const std::string& w) { added.push_back(r + "|" + w); };

  auto res = svc_->WorktreeAdd("p", ".quenlor/worktrees/p/chat1", "chat1", "", true);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->worktree_path(), ".quenlor/worktrees/p/chat1");
  EXPECT_EQ(res->branch(), "chat1");
  const std::string wt = root_ + "/.quenlor/worktrees/p/chat1";
  EXPECT_EQ(before, std::vector<std::string>{repo});
  EXPECT_EQ(added, std::vector<std::string>{repo + "|" + wt});
  EXPECT_EQ(Trim(Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "chat1");
  // The new branch carries the uncommitted change; the main checkout keeps it uncommitted.
  EXPECT_EQ(ReadFile(wt + "/README.md"), "edited but not committed\n");
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), " M README.md\n");
  // The store's ignore file, exactly.
  const std::string ignore = root_ + "/.quenlor/worktrees/.gitignore";
  EXPECT_EQ(ReadFile(ignore), "# Quenlor chat worktrees: never part of an enclosing repo\n*\n");
  EXPECT_EQ(fs::file_size(ignore), 60u);

  // Again at the same folder (also through a symbolic link): nothing runs, no hook.
  fs::create_directory_symlink(root_ + "/.quenlor/worktrees/p", root_ + "/link");
  auto again = svc_->WorktreeAdd("p", "link/chat1", "chat1", "", true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(added.size(), 1u);

  auto list = svc_->WorktreeList("p");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->worktrees_size(), 2);
  EXPECT_TRUE(list->worktrees(0).is_main());
  EXPECT_EQ(list->worktrees(0).worktree_path(), "p");
  EXPECT_EQ(list->worktrees(0).branch(), "main");
  EXPECT_EQ(list->worktrees(0).head(), Trim(Git(repo, {"rev-parse", "HEAD"})));
  EXPECT_FALSE(list->worktrees(1).is_main());
  EXPECT_EQ(list->worktrees(1).worktree_path(), ".quenlor/worktrees/p/chat1");
  EXPECT_EQ(list->worktrees(1).branch(), "chat1");

  ASSERT_TRUE(svc_->WorktreeRemove("p", ".quenlor/worktrees/p/chat1", false));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(svc_->WorktreeList("p")->worktrees_size(), 1);
  EXPECT_EQ(ReadFile(ignore), "# Quenlor chat worktrees: never part of an enclosing repo\n*\n");
}

TEST_F(GitWorktree, ExistingBranchIsCheckedOutOrMovedWithinTheStore) {
  const std::string repo = Folder("p", true);
  Git(repo, {"branch", "old"});
  int added = 0;
  svc_->OnWorktreeAdded = [&](const std::string&, const std::string&) { ++added; };
  // The create flag for a branch that exists and is checked out nowhere.
  ASSERT_TRUE(svc_->WorktreeAdd("p", ".quenlor/worktrees/p/a", "old", "", true));
  EXPECT_EQ(added, 1);
  // Asked for at another folder of the store: moved there, no hook.
  auto moved = svc_->WorktreeAdd("p", ".quenlor/worktrees/p/b", "old", "", false);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(added, 1);
  EXPECT_FALSE(fs::exists(root_ + "/.quenlor/worktrees/p/a"));
  EXPECT_EQ(Trim(Git(root_ + "/.quenlor/worktrees/p/b", {"rev-parse", "--abbrev-ref", "HEAD"})), "old");
  // A branch checked out in the main checkout cannot be added elsewhere.
  auto twice = svc_->WorktreeAdd("p", ".quenlor/worktrees/p/c", "main", "", false);
  EXPECT_FALSE(twice);
  // A worktree outside any store writes no ignore file.
  ASSERT_TRUE(svc_->WorktreeAdd("p", "elsewhere/w", "side", "", true));
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/.gitignore"));
  // An existing store ignore file is never changed.
  WriteFile(root_ + "/q/.quenlor/worktrees/.gitignore", "mine\n");
  Folder("q/repo", true);
  ASSERT_TRUE(svc_->WorktreeAdd("q/repo", "q/.quenlor/worktrees/repo/x", "x", "", true));
  EXPECT_EQ(ReadFile(root_ + "/q/.quenlor/worktrees/.gitignore"), "mine\n");
}

TEST_F(GitWorktree, RefusalsChangeNothing) {
  const std::string repo = Folder("p", true);
  const std::string refs = Git(repo, {"show-ref"});
  struct Case {
    std::string repo, wt, branch, base;
    bool create;
  } cases[] = {
      {"p", ".quenlor/worktrees/p/x", "--orphan", "", true},
      {"p", ".quenlor/worktrees/p/x", "-x", "", false},
      {"p", ".quenlor/worktrees/p/x", "ok", "--detach", true},
      {"p", ".quenlor/worktrees/p/x", "", "", true},
      {"p", "../outside", "ok", "", true},
      {"../p", ".quenlor/worktrees/p/x", "ok", "", true},
      {"p", ".quenlor/worktrees/p/x", "ok", "no-such-ref", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch + " " + c.base + " " + c.wt);
    EXPECT_FALSE(svc_->WorktreeAdd(c.repo, c.wt, c.branch, c.base, c.create));
  }
  EXPECT_EQ(Git(repo, {"show-ref"}), refs);
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(svc_->WorktreeList("p")->worktrees_size(), 1);
  EXPECT_FALSE(fs::exists(tmp_.Join("outside")));
}

TEST_F(GitWorktree, EmptyRepositoryIsRefusedClearly) {
  const std::string repo = Folder("empty");
  Git(repo, {"init", "-q"});
  auto res = svc_->WorktreeAdd("empty", ".quenlor/worktrees/empty/c", "c", "", true);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "the project has no commits yet; save a first version before starting a chat");
  EXPECT_EQ(Git(repo, {"worktree", "list", "--porcelain"}).find(".quenlor"), std::string::npos);
}

TEST_F(GitWorktree, RemoveHookFailureRemovesNothing) {
  Folder("p", true);
  ASSERT_TRUE(svc_->WorktreeAdd("p", ".quenlor/worktrees/p/c", "c", "", true));
  std::vector<std::string> seen;
  svc_->BeforeWorktreeRemove = [&](const std::string& d) -> base::Status {
    seen.push_back(d);
    return base::Fail("still mounted");
  };
  auto st = svc_->WorktreeRemove("p", ".quenlor/worktrees/p/c", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "still mounted");
  EXPECT_EQ(seen, std::vector<std::string>{root_ + "/.quenlor/worktrees/p/c"});
  EXPECT_TRUE(fs::exists(root_ + "/.quenlor/worktrees/p/c/README.md"));
  svc_->BeforeWorktreeRemove = nullptr;
  // A dirty worktree needs force.
  WriteFile(root_ + "/.quenlor/worktrees/p/c/new.txt", "x");
  EXPECT_FALSE(svc_->WorktreeRemove("p", ".quenlor/worktrees/p/c", false));
  EXPECT_TRUE(svc_->WorktreeRemove("p", ".quenlor/worktrees/p/c", true));
  EXPECT_FALSE(fs::exists(root_ + "/.quenlor/worktrees/p/c"));
}

TEST_F(GitWorktree, ListOfAPlainFolderIsEmpty) {
  Folder("plain");
  auto list = svc_->WorktreeList("plain");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->worktrees_size(), 0);
}

TEST_F(GitWorktree, EnsureReadyMakesARepositoryWithoutAnIdentity) {
  // No identity anywhere: the global file of the fixture is replaced.
  WriteFile(base::Getenv("HOME") + "/.gitconfig", "[init]\n\tdefaultBranch = trunk\n");
  ASSERT_TRUE(svc_->EnsureReady("fresh/app"));
  const std::string dir = root_ + "/fresh/app";
  EXPECT_EQ(Trim(Git(dir, {"rev-parse", "--abbrev-ref", "HEAD"})), "main");
  EXPECT_EQ(Git(dir, {"log", "--format=%s"}), "Initial commit (Quenlor)\n");
  // Again: nothing new.
  ASSERT_TRUE(svc_->EnsureReady("fresh/app"));
  EXPECT_EQ(Git(dir, {"log", "--format=%s"}), "Initial commit (Quenlor)\n");
  // The files root itself is never made a repository.
  auto root = svc_->EnsureReady("/");
  ASSERT_FALSE(root);
  EXPECT_TRUE(Is(root.error(), ErrWorkspaceRoot));
  EXPECT_FALSE(fs::exists(root_ + "/.git"));
}

TEST_F(GitWorktree, RepairAfterTheProjectMoved) {
  Folder("p", true);
  ASSERT_TRUE(svc_->WorktreeAdd("p", ".quenlor/worktrees/p/c", "c", "", true));
  EXPECT_TRUE(RepairWorktrees(root_ + "/p", {}));
  fs::rename(root_ + "/p", root_ + "/moved");
  const std::string wt = root_ + "/.quenlor/worktrees/p/c";
  ASSERT_TRUE(RepairWorktrees(root_ + "/moved", {wt}));
  EXPECT_EQ(Trim(Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"})), "c");
}

}  // namespace
}  // namespace quenlor::git::testing
