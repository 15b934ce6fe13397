// Runs a test's body in a process of its own. GLib keeps the first session
// bus connection for the process's life (and ends the process when that bus
// goes), and reads the data folders once: a test that starts a session, a
// keyring or the application needs a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quenlor::desktop::testing {

/// Writes each failed check to standard error, which the parent shows with
/// the child's end: the child's own report goes nowhere.
class FailuresToStderr : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    std::fflush(stderr);
  }
};

/// body runs in a child process, which ends with status 1 when a check in it
/// failed; the child's failures are the test's.
inline void InOwnProcess(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace quenlor::desktop::testing
