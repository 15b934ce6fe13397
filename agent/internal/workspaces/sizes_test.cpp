// Project sizes over real repositories: the split into files, history,
// build output, chat workspaces and helper copies, the reuse of stored
// sizes under the change signature, cancellation and pruning.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/workspaces/sizes_test_support.h"

namespace quenlor::workspaces {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::WriteFile;
using testing::Big;

class SizesTest : public testing::WorkspacesTest {};

TEST_F(SizesTest, MeasuresEachPartAndReusesFreshSizes) {
  const std::string ignore = "node_modules/\nnotes/\n";
  std::string app = Project("app", ignore);
  WriteFile(app + "/src/a.txt", std::string(1000, 'a'));
  Git(app, {"add", "src"});
  Git(app, {"commit", "-q", "-m", "src"});
  Big(app + "/node_modules/x/index.js", 5000);
  Git(app, {"worktree", "add", "-q", "-b", "helper", app + "/.claude/wt/h1"});

  auto cold = ws_->ProjectSizes(ctx_, false);
  ASSERT_EQ(cold.size(), 1u);
  EXPECT_FALSE(cold[0].Measured);
  EXPECT_EQ(cold[0].Files + cold[0].History + cold[0].Build, 0u);
  EXPECT_EQ(cold[0].HelperCount, 1);
  EXPECT_EQ(cold[0].Path, "/app");

  auto sizes = ws_->ProjectSizes(ctx_, true);
  ASSERT_EQ(sizes.size(), 1u);
  const ProjectSize& p = sizes[0];
  EXPECT_TRUE(p.Measured);
  EXPECT_FALSE(p.Partial);
  EXPECT_EQ(p.Name, "app");
  // The helper copy inside the project counts under Helpers only.
  EXPECT_EQ(p.Files, 6 + ignore.size() + 1000);
  EXPECT_EQ(p.Build, 5000u);
  EXPECT_GT(p.History, 0u);
  EXPECT_EQ(p.HelperCount, 1);
  EXPECT_GT(p.Helpers, 6 + ignore.size());
  EXPECT_EQ(p.Total, p.Files + p.History + p.Build + p.Chats + p.Helpers);

  // A file in an ignored folder is not in the signature: the stored size stays.
  WriteFile(app + "/notes/n.txt", std::string(700, 'n'));
  EXPECT_EQ(ws_->ProjectSizes(ctx_, true)[0].Files, p.Files);
  // Without measuring, the stored size is shown.
  EXPECT_EQ(ws_->ProjectSizes(ctx_, false)[0].Files, p.Files);
  EXPECT_TRUE(ws_->ProjectSizes(ctx_, false)[0].Measured);

  // Each change of the signature gives a new measurement.
  WriteFile(app + "/src/a.txt", std::string(1100, 'a'));
  EXPECT_EQ(ws_->ProjectSizes(ctx_, true)[0].Files, 6 + ignore.size() + 1100 + 700);
  Big(app + "/node_modules/y", 3000);
  EXPECT_EQ(ws_->ProjectSizes(ctx_, true)[0].Build, 8000u);
  Git(app, {"worktree", "remove", "--force", app + "/.claude/wt/h1"});
  auto after = ws_->ProjectSizes(ctx_, true)[0];
  EXPECT_EQ(after.HelperCount, 0);
  EXPECT_EQ(after.Helpers, 0u);
}

TEST_F(SizesTest, ProjectWithoutCommitsIsMeasured) {
  std::string bare = Folder("fresh");
  Git(bare, {"init", "-q"});
  WriteFile(bare + "/a.txt", "12345");
  auto sizes = ws_->ProjectSizes(ctx_, true);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_TRUE(sizes[0].Measured);
  EXPECT_EQ(sizes[0].Files, 5u);
  EXPECT_FALSE(ws_->cachedSize(bare, false, "").first.sig.empty());
}

TEST_F(SizesTest, CancelledMeasurementIsPartialAndKept) {
  std::string app = Project("app", "");
  base::Stop stop;
  stop.Raise();
  auto sizes = ws_->ProjectSizes(stop, true);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_TRUE(sizes[0].Partial);
  EXPECT_TRUE(sizes[0].Measured);
  // The partial size is stored and reused while fresh.
  EXPECT_TRUE(ws_->ProjectSizes(ctx_, true)[0].Partial);
}

TEST_F(SizesTest, MeasuringPrunesSizesOfGoneFolders) {
  std::string app = Project("app", "");
  SavedSize old;
  old.files = 42;
  ws_->storeSize(root_ + "/gone", old);
  ws_->ProjectSizes(ctx_, false);
  EXPECT_TRUE(ws_->cachedSize(root_ + "/gone", false, "").second);
  ws_->ProjectSizes(ctx_, true);
  EXPECT_FALSE(ws_->cachedSize(root_ + "/gone", false, "").second);
  EXPECT_TRUE(ws_->cachedSize(app, false, "").second);
}

}  // namespace
}  // namespace quenlor::workspaces
