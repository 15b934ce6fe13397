// Runs a test's body in a process of its own. GLib keeps the first session
// bus connection for the process's life (and ends the process when that bus
// goes), and reads the data folders once: a test that starts a session, a
// keyring or the application needs a process of its own.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quenlor::desktop::testing {

/// Takes every check's result in the child of a death test, where Google
/// Test forwards no event to the listeners, so the child's own report would
/// go nowhere: each failed check is written to standard error, which the
/// parent shows with the child's end, and remembered for the exit status.
class FailuresToStderr : public ::testing::ScopedFakeTestPartResultReporter {
 public:
  FailuresToStderr() : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, &unused_) {}
  void ReportTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    failed_ = true;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    std::fflush(stderr);
  }
  bool failed() const { return failed_; }

 private:
  ::testing::TestPartResultArray unused_;
  std::atomic<bool> failed_{false};
};

/// body runs in a child process, which ends with status 1 when a check in it
/// failed; the child's failures are the test's.
inline void InOwnProcess(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailuresToStderr failures;
        body();
        std::_Exit(failures.failed() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace quenlor::desktop::testing
