// Runs a test's body in a process of its own. GLib keeps the first session
// bus connection for the process's life (and ends the process when that bus
// goes), and reads the data folders once: a test that starts a session, a
// keyring or the application needs a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace quenlor::desktop::testing {

/// body runs in a child process, which ends with status 1 when a check in it
/// failed; the child's failures are the test's.
inline void InOwnProcess(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace quenlor::desktop::testing
