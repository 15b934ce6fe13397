// Project listing, build clearing, build output and other big folders, over
// real repositories. Big folders are sparse files: their sizes count, their
// blocks are never written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/trash/trash.h"
#include "agent/internal/workspaces/sizes_test_support.h"

namespace quenlor::workspaces {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::WriteFile;
using testing::Big;
using testing::kMiB;

class ProjectsTest : public testing::WorkspacesTest {};

TEST_F(ProjectsTest, OnlyVisibleRealRepositoriesAreProjects) {
  std::string app = Folder("app", true);
  Folder(".hidden", true);
  Folder("plain");
  fs::create_directory_symlink(app, root_ + "/link");
  EXPECT_EQ(ws_->projects(), std::vector<std::string>{app});
  EXPECT_EQ(ws_->projectOf(root_ + "/plain/x.txt"), "");
  EXPECT_EQ(ws_->projectOf(root_ + "/.hidden/x.txt"), "");
  EXPECT_EQ(ws_->projectOf(app + "/src/x.txt"), app);
}

TEST_F(ProjectsTest, BuildOutputCountsOnlyOwnBigOutputFolders) {
  std::string app = Project("app", "dist/\ncoverage/\nnode_modules/\ndata/\n");
  Big(app + "/dist/bundle.js", 120 * kMiB);
  Big(app + "/coverage/lcov.info", 19 * kMiB);
  Big(app + "/node_modules/pkg/dist/index.js", 30 * kMiB);
  Big(app + "/data/blob", 400 * kMiB);
  Big(app + "/data/build/out.bin", 200 * kMiB);
  AllowAll();

  auto [outputs, others] = ws_->ProjectExtras(ctx_);
  ASSERT_EQ(outputs.size(), 1u);
  // data/build is the project's own output; node_modules/pkg/dist and the
  // 19 MiB coverage folder are not.
  EXPECT_EQ(outputs[0].Dirs, (std::vector<std::string>{"data/build", "dist"}));
  EXPECT_EQ(outputs[0].Bytes, 320 * kMiB);
  EXPECT_EQ(outputs[0].InUse, "");
  // data holds 600 MiB of which 200 MiB are build output: 400 MiB is too small.
  EXPECT_TRUE(others.empty());

  auto freed = ws_->ClearProjectOutput(ctx_, app + "/");
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 320 * kMiB);
  EXPECT_FALSE(fs::exists(app + "/dist"));
  EXPECT_FALSE(fs::exists(app + "/data/build"));
  EXPECT_TRUE(fs::exists(app + "/data/blob"));
  EXPECT_TRUE(fs::exists(app + "/coverage/lcov.info"));
  EXPECT_TRUE(fs::exists(app + "/node_modules/pkg/dist/index.js"));
}

TEST_F(ProjectsTest, RefusalsDeleteNothing) {
  std::string app = Project("app", "dist/\nbig/\n");
  Big(app + "/dist/bundle.js", 120 * kMiB);
  Big(app + "/big/blob", 600 * kMiB);
  Folder("plain");
  int moves = 0;
  Service::MoveFunc move = [&](const std::string&) -> base::Result<std::string> {
    ++moves;
    return std::string("moved");
  };

  // Without the in-use hook nothing can be checked.
  auto out = ws_->ClearProjectOutput(ctx_, app);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "not cleared: couldn't check which programs are using it");
  auto moved = ws_->TrashProjectFolder(ctx_, app, "big", move);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "not moved: couldn't check which programs are using it");

  struct Case {
    std::string project, rel, message;
  } cases[] = {
      {root_ + "/plain", "big", "not a project in the files root"},
      {tmp_.path(), "big", "not a project in the files root"},
      {app, "README.md", "that folder isn't one of the project's other files any more"},
      {app, "dist", "that folder isn't one of the project's other files any more"},
      {app, "../app/big", "that folder isn't one of the project's other files any more"},
  };
  AllowAll();
  for (const auto& c : cases) {
    auto r = ws_->TrashProjectFolder(ctx_, c.project, c.rel, move);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().message(), c.message) << c.rel;
  }
  ASSERT_FALSE(ws_->ClearProjectBuild(ctx_, root_ + "/plain", false));

  // A program inside the folder keeps it.
  OpenCheck([&](const std::vector<std::string>&) { return OpenAnswer{{app + "/big"}, true}; });
  moved = ws_->TrashProjectFolder(ctx_, app, "big", move);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "not moved: a program is using it");
  EXPECT_EQ(moves, 0);
  EXPECT_TRUE(fs::exists(app + "/big/blob"));
  EXPECT_TRUE(fs::exists(app + "/dist/bundle.js"));
}

TEST_F(ProjectsTest, BigOtherFolderGoesToTheTrash) {
  std::string app = Project("app", "big/\n.env\n");
  Big(app + "/big/blob", 600 * kMiB);
  WriteFile(app + "/.env", "SECRET=1\n");
  AllowAll();
  auto [outputs, others] = ws_->ProjectExtras(ctx_);
  EXPECT_TRUE(outputs.empty());
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Dirs, std::vector<std::string>{"big"});
  EXPECT_EQ(others[0].Bytes, 600 * kMiB);

  setenv("XDG_DATA_HOME", tmp_.Join("data").c_str(), 1);
  auto freed = ws_->TrashProjectFolder(ctx_, app, "big", [](const std::string& p) { return trash::Bin().Move(p); });
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 600 * kMiB);
  EXPECT_FALSE(fs::exists(app + "/big"));
  EXPECT_TRUE(fs::exists(tmp_.Join("data/Trash/files/big/blob")));
  // Already moved: not offered again.
  auto again = ws_->TrashProjectFolder(ctx_, app, "big", [](const std::string& p) { return trash::Bin().Move(p); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that folder isn't one of the project's other files any more");
}

TEST_F(ProjectsTest, ActiveProjectOffersOnlyNativeLeftovers) {
  std::string app = Project("app", "node_modules/\ndist/\n");
  Big(app + "/node_modules/@scope/pkg/android/build/intermediates/lib.so", 110 * kMiB);
  Big(app + "/node_modules/plain/android/build/other.bin", 50 * kMiB);  // no intermediates: not a leftover
  Big(app + "/dist/bundle.js", 200 * kMiB);
  AllowAll();
  ws_->Touch(app);

  auto builds = ws_->ProjectBuilds(ctx_);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_FALSE(builds[0].Idle);
  EXPECT_EQ(builds[0].Dirs, std::vector<std::string>{"node_modules/@scope/pkg/android/build"});
  EXPECT_EQ(builds[0].Bytes, 110 * kMiB);

  auto idle = ws_->ClearProjectBuild(ctx_, app, true);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "not cleared: the project was used since");
  EXPECT_TRUE(fs::exists(app + "/node_modules/@scope/pkg/android/build"));

  auto freed = ws_->ClearProjectBuild(ctx_, app, false);
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 110 * kMiB);
  EXPECT_FALSE(fs::exists(app + "/node_modules/@scope/pkg/android/build"));
  EXPECT_TRUE(fs::exists(app + "/node_modules/plain/android/build/other.bin"));
  EXPECT_TRUE(fs::exists(app + "/dist/bundle.js"));
}

TEST_F(ProjectsTest, IdleProjectClearsEveryBuildEntryUnlessInUse) {
  std::string app = Project("app", "node_modules/\ndist/\n");
  Big(app + "/node_modules/a/index.js", 60 * kMiB);
  Big(app + "/dist/bundle.js", 40 * kMiB);
  LaterBy(std::chrono::hours(24 * 8));

  // Without the hook the listing can't tell, but an idle clear is not tested.
  auto builds = ws_->ProjectBuilds(ctx_);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(builds[0].Idle);
  EXPECT_EQ(builds[0].Bytes, 100 * kMiB);
  EXPECT_EQ(builds[0].InUse, "couldn't check which programs are using it");

  OpenCheck([&](const std::vector<std::string>&) { return OpenAnswer{{app}, true}; });
  EXPECT_EQ(ws_->ProjectBuilds(ctx_)[0].InUse, "a program is using it");
  auto used = ws_->ClearProjectBuild(ctx_, app, true);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "not cleared: a program is using it");
  OpenCheck([&](const std::vector<std::string>&) { return OpenAnswer{{}, false}; });
  used = ws_->ClearProjectBuild(ctx_, app, true);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), "not cleared: couldn't check which programs are using it");
  EXPECT_TRUE(fs::exists(app + "/dist/bundle.js"));

  AllowAll();
  auto freed = ws_->ClearProjectBuild(ctx_, app, true);
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed, 100 * kMiB);
  EXPECT_FALSE(fs::exists(app + "/dist"));
  EXPECT_FALSE(fs::exists(app + "/node_modules"));
}

TEST_F(ProjectsTest, BuildListingThreshold) {
  struct Case {
    uint64_t bytes;
    bool listed;
  } cases[] = {{99 * kMiB, false}, {100 * kMiB, true}};
  LaterBy(std::chrono::hours(24 * 8));
  AllowAll();
  for (const auto& c : cases) {
    std::string app = Project("app" + std::to_string(c.bytes), "dist/\n");
    Big(app + "/dist/bundle.js", c.bytes);
    bool listed = false;
    for (const auto& b : ws_->ProjectBuilds(ctx_)) listed = listed || b.Abs == app;
    EXPECT_EQ(listed, c.listed) << c.bytes;
  }
}

TEST_F(ProjectsTest, SymlinkedBuildEntryStopsTheClear) {
  std::string app = Project("app", "dist\n");
  std::string outside = Folder("../outside");
  Big(outside + "/keep.bin", 200 * kMiB);
  fs::create_directory_symlink(outside, app + "/dist");
  LaterBy(std::chrono::hours(24 * 8));
  AllowAll();
  auto r = ws_->ClearProjectBuild(ctx_, app, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refusing to delete"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::exists(outside + "/keep.bin"));
}

}  // namespace
}  // namespace quenlor::workspaces
