#include "agent/internal/tasks/preview_assets.h"

#include <gtest/gtest.h>

namespace quenlor::tasks {
namespace {

TEST(PreviewAssets, GuestFilesAreCarried) {
  auto files = assetFiles("guest");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_TRUE(files->contains("fakes/metro.config.cjs"));
  EXPECT_TRUE(files->contains("quenlor-frame-shim.js"));
}

}  // namespace
}  // namespace quenlor::tasks
