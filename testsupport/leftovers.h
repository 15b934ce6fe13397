// The test harness's check that a test program leaves no process behind.
// Every process the tests start gets an environment that names the test
// home folder or a path in it (HOME, the XDG folders, QUENLOR_TEST_HOME,
// test_main.cpp), and keeps it in its initial environment whatever it sets
// later, so at the program's exit the processes whose environment names
// the folder are the ones the tests left: the check waits a few seconds for
// those still on their way out, then names each one left, kills it and
// fails the program. A process started with an environment that names none
// of it is not seen.
#pragma once

#include <string>

namespace quenlor::testsupport {

/// Arranges the check for the program's exit (after the destructors of the
/// static objects made from here on, which may end processes of their own),
/// followed by the removal of home, the tests' home folder.
void CheckForLeftoversAtExit(const std::string& home);

}  // namespace quenlor::testsupport
