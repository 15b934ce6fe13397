// Test helpers: the processes running on this machine, as /proc lists them
// (any user's that this process may look at).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quenlor::testsupport {

/// The processes (not this one, none that has ended) running the program:
/// /proc/<pid>/exe, a " (deleted)" suffix dropped, is program or the real
/// path of it. In the order of their ids.
std::vector<pid_t> PidsRunning(const std::string& program);

/// Whether the process's environment holds the entry ("KEY=value").
bool EnvironHas(pid_t pid, std::string_view entry);

}  // namespace quenlor::testsupport
