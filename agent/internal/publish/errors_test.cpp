// The bad-argument error is recognised only as itself, never wrapped.
#include <gtest/gtest.h>

#include "agent/internal/publish/publish.h"

namespace quenlor::publish {
namespace {

TEST(InvalidArg, IsRecognisedOnlyUnwrapped) {
  base::Error e = InvalidArg("bundle id is required");
  EXPECT_EQ(e.message(), "bundle id is required");
  EXPECT_TRUE(IsInvalidArg(e));
  EXPECT_FALSE(IsInvalidArg(e.Wrap("open edit")));
  EXPECT_FALSE(IsInvalidArg(base::Error("bundle id is required")));
}

}  // namespace
}  // namespace quenlor::publish
