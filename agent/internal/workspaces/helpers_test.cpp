// Helper copies over real repositories and worktrees: which worktrees count,
// what is unsaved work, and when removal is refused or done automatically.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/workspaces/sizes_test_support.h"

namespace quenlor::workspaces {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::ReadFile;
using git::testing::WriteFile;

class HelpersTest : public testing::WorkspacesTest {
 protected:
  std::string Helper(const std::string& app, const std::string& rel, const std::string& branch) {
    Git(app, {"worktree", "add", "-q", "-b", branch, app + "/" + rel});
    return app + "/" + rel;
  }
};

TEST_F(HelpersTest, OnlyExistingWorktreesInsideTheProjectCount) {
  std::string app = Project("app", "");
  std::string one = Helper(app, "helpers/one", "one");
  Git(app, {"worktree", "add", "-q", "-b", "out", tmp_.Join("outside")});
  Helper(app, ".quenlor/wt", "q");
  fs::remove_all(Helper(app, "helpers/gone", "gone"));
  auto table = ws_->helperWorktrees();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[app], std::vector<std::string>{one});
}

TEST_F(HelpersTest, UnsavedWorkLeavesOutNoise) {
  std::string app = Project("app", "a\nb\n");
  std::string h = Helper(app, "helpers/one", "one");
  WriteFile(h + "/AGENTS.md", "guide\n");
  const std::string outside = tmp_.Join("outside.txt");
  WriteFile(outside, "kept\n");
  fs::create_symlink(outside, h + "/link");
  WriteFile(h + "/.gitignore", "a\n");
  AllowAll();
  auto list = ws_->Helpers(ctx_, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Unsaved, 0);
  EXPECT_EQ(list[0].InUse, "");
  EXPECT_EQ(list[0].Branch, "one");
  EXPECT_GT(list[0].Bytes, 0u);

  struct Case {
    std::string file;
    std::string note;
  } cases[] = {{"notes.txt", "it has 1 unsaved change"}, {"more.txt", "it has 2 unsaved changes"}};
  for (const auto& c : cases) {
    WriteFile(h + "/" + c.file, "x\n");
    EXPECT_EQ(ws_->Helpers(ctx_, false)[0].InUse, c.note);
  }
  fs::remove(h + "/more.txt");
  auto r = ws_->RemoveHelper(ctx_, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not removed: it has 1 unsaved changes");
  EXPECT_TRUE(fs::exists(h + "/notes.txt"));
  EXPECT_EQ(ReadFile(outside), "kept\n");
}

TEST_F(HelpersTest, RemovalRefusalsAndGoneFolders) {
  std::string app = Project("app", "");
  std::string h = Helper(app, "helpers/one", "one");
  auto r = ws_->RemoveHelper(ctx_, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not removed: couldn't check which programs are using it");
  OpenCheck([&](const std::vector<std::string>&) { return OpenAnswer{{h}, true}; });
  r = ws_->RemoveHelper(ctx_, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not removed: a program is using it");
  r = ws_->RemoveHelper(ctx_, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a helper copy of a project");
  EXPECT_TRUE(fs::exists(h));

  auto gone = ws_->RemoveHelper(ctx_, app + "/helpers/never");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 0u);

  AllowAll();
  auto freed = ws_->RemoveHelper(ctx_, h + "/");
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_GT(*freed, 0u);
  EXPECT_FALSE(fs::exists(h));
}

TEST_F(HelpersTest, AutoRemovesOnlyStaleCleanHelpersAndKeepsTheirBranch) {
  std::string app = Project("app", "");
  std::string h = Helper(app, "helpers/one", "one");
  WriteFile(h + "/work.txt", "done\n");
  Git(h, {"add", "work.txt"});
  Git(h, {"commit", "-q", "-m", "helper work"});
  std::string dirty = Helper(app, "helpers/two", "two");
  WriteFile(dirty + "/draft.txt", "draft\n");

  AllowAll();
  EXPECT_TRUE(ws_->AutoHelpers(ctx_, false).empty());  // used just now
  LaterBy(std::chrono::hours(24 * 8));
  OpenCheck(nullptr);
  EXPECT_TRUE(ws_->AutoHelpers(ctx_, false).empty());  // can't check
  ws_->SetAuto(false);
  AllowAll();
  EXPECT_TRUE(ws_->AutoHelpers(ctx_, false).empty());  // switched off

  auto results = ws_->AutoHelpers(ctx_, true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Path, h);
  EXPECT_EQ(results[0].Action, "removed");
  EXPECT_EQ(results[0].Error, "");
  EXPECT_FALSE(fs::exists(h));
  EXPECT_TRUE(fs::exists(dirty + "/draft.txt"));
  EXPECT_FALSE(Git(app, {"rev-parse", "--verify", "refs/heads/one"}).empty());
}

TEST_F(HelpersTest, AutoLeavesCopiesWhoseIgnoredFilesMayBeTheUsers) {
  std::string app = Project("app", "bin/\n.env\nnode_modules/\n");
  struct Case {
    std::string file;
    bool removed;
  } cases[] = {{"bin/data.db", false}, {".env", false}, {"node_modules/x/index.js", true}};
  std::vector<std::string> copies;
  for (size_t i = 0; i < std::size(cases); ++i) {
    copies.push_back(Helper(app, std::string("helpers/h").append(std::to_string(i)), std::string("h").append(std::to_string(i))));
    WriteFile(copies.back() + "/" + cases[i].file, "data\n");
  }
  LaterBy(std::chrono::hours(24 * 8));
  AllowAll();
  auto results = ws_->AutoHelpers(ctx_, false);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fs::exists(copies[i] + "/" + cases[i].file), !cases[i].removed) << cases[i].file;
  }
  EXPECT_EQ(results.size(), 1u);
  // Asked for by the user, the copy goes with its ignored folders.
  auto freed = ws_->RemoveHelper(ctx_, copies[0]);
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_FALSE(fs::exists(copies[0]));
}

}  // namespace
}  // namespace quenlor::workspaces
