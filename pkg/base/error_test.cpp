#include "pkg/base/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quenlor::base {
namespace {

TEST(CurrentExceptionText, NamesWhatIsBeingHandled) {
  EXPECT_EQ(CurrentExceptionText("none"), "none");
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText("none"), "disk full");
  }
  try {
    throw Error("bad frame");
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText("none"), "bad frame");
  }
  try {
    throw 7;
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText("unknown"), "unknown");
  }
}

}  // namespace
}  // namespace quenlor::base
