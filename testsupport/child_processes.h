// Test helpers: the processes this test process has started, as the system
// lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::testsupport {

/// The words of a process's command line; empty once it has ended.
std::vector<std::string> CommandLine(int64_t pid);

/// The children of this process (started by any of its threads) whose
/// command line has the word, in the order of their ids. One that has ended
/// has no command line left and is not listed, reaped or not.
std::vector<int64_t> ChildrenWithWord(std::string_view word);

}  // namespace quenlor::testsupport
