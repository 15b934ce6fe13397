// The user's idle time from a private X server.
#include <gtest/gtest.h>

#include "desktop/testing/session.h"
#include "desktop/updates/updates.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::updates {
namespace {

using namespace std::chrono_literals;

TEST(UserIdleTime, NoneWithoutAServer) {
  {
    testsupport::ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(UserIdleTime(), std::nullopt);
  }
  testsupport::ScopedEnv display("DISPLAY", ":987");
  EXPECT_EQ(UserIdleTime(), std::nullopt);
}

// Nobody types on a fresh server: its idle time is known and keeps rising.
TEST(UserIdleTime, RisesOnAQuietServer) {
  auto server = testing::Display::Start(320, 240);
  ASSERT_TRUE(server) << server.error().message();
  testsupport::ScopedEnv display("DISPLAY", (*server)->name());
  auto first = UserIdleTime();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->count(), 0);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto now = UserIdleTime();
        return now && *now >= *first + 300ms;
      },
      30s));
}

}  // namespace
}  // namespace quenlor::desktop::updates
