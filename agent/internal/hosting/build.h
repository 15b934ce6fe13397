// Running a site's build command and streaming its output as log events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/hosting/hosting.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::hosting {

/// Runs command with the POSIX shell in dir, stdin from /dev/null, output and
/// error into one pipe sent line by line as "log" events. Gives the exit
/// code (-1 when unknown). Raising stop kills the build's whole process group.
base::Result<int> RunBuild(const base::Stop& stop, const std::string& dir, const std::string& command,
                           const std::optional<std::vector<std::string>>& env, const EventFunc& emit);

}  // namespace quenlor::hosting
