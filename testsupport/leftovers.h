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
// it is not seen. Likewise the temporary folders that our programs, our
// tests and the browser make ("quenlor-*", "org.chromium.Chromium.*") and
// that are still in the tests' own temporary folder (TMPDIR, inside the home
// folder) are named and fail the program; the folder goes with the home.
//
// The child is forked before the program's initialisers run (from the
// program's .preinit_array), while the process is still small: a sanitized
// test program has written a few hundred megabytes by the time main runs
// (the sanitizers' records of its globals, the libraries' start-up), which a
// fork then would copy into the page tables of the child and copy again,
// page by page, as the child writes them.
#pragma once

#include <string>

namespace quenlor::testsupport {

/// Forks the tests' process, unless envp (the program's initial
/// environment) names a home folder already (QUENLOR_TEST_HOME: a program
/// started by a test, or gtest's copy of itself for a death test): returns
/// in the child, which goes on to run the program. Never returns in the
/// first process, which waits for the folder (WatchHome), then for the
/// child's end, removes the folder once nothing runs there any more and
/// exits with the tests' status, or 1 when processes or temporary folders
/// were left behind.
/// Returns at once, with no check, where no process can be started.
/// Called before any initialiser of the program or its libraries: the first
/// process uses nothing that one sets up (not even the C library's
/// environ, which is why envp is passed).
void StartLeftoverCheck(char** envp);

/// Hands the tests' home folder to the check that StartLeftoverCheck
/// started, once main has made it; does nothing where none runs. Called
/// once, before the tests start any process.
void WatchHome(const std::string& home);

}  // namespace quenlor::testsupport
