#include "agent/internal/git/state.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace quenlor::git {
namespace {

TEST(GitState, LocksPerKeyAndDefaults) {
  auto a = cutLock("/repo/a/.git");
  EXPECT_EQ(a, cutLock("/repo/a/.git"));
  EXPECT_NE(a, cutLock("/repo/b/.git"));
  // The merge slot holds one.
  auto slot = mergeLocks.Get("/repo/a/.git");
  ASSERT_TRUE(slot->try_acquire());
  EXPECT_FALSE(mergeLocks.Get("/repo/a/.git")->try_acquire());
  slot->release();
  EXPECT_TRUE(slot->try_acquire());
  slot->release();

  testsupport::TempDir tmp;
  auto df = diskFree(tmp.path());
  ASSERT_TRUE(df) << df.error().message();
  EXPECT_GT(df->second, 0u);
  EXPECT_LE(df->first, df->second);
  EXPECT_FALSE(diskFree(tmp.Join("missing")));
}

}  // namespace
}  // namespace quenlor::git
