// The test harness's check that a test program leaves no process behind.
// The program's first process runs the tests in a child and waits for it.
// Every process the tests start gets an environment that names the test
// home folder or a path in it (HOME, the XDG folders, QUENLOR_TEST_HOME,
// test_main.cpp) and keeps it in its initial environment whatever it sets
// later, so once the tests' process has ended, the processes whose
// environment names the folder are the ones the tests left: the check waits
// a few seconds for those still on their way out (helpers that end when
// the tests' process does), then names each one left, kills it and fails
// the program. A process started with an environment that names none of
// it is not seen.
#pragma once

#include <string>

namespace quenlor::testsupport {

/// Forks the tests' process: returns in it (the caller runs the tests
/// there). Never returns in the first process, which removes home (the
/// tests' home folder) once nothing runs there any more and exits with the
/// tests' status, or 1 when processes were left behind. Returns at once,
/// with no check, where no process can be started.
void RunUnderLeftoverCheck(const std::string& home);

}  // namespace quenlor::testsupport
