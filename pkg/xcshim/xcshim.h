// Package xcshim: the Xcode developer folder that the Xcode tools (xcrun,
// simctl, idb and its companion) of this program use, put into the
// environments of child processes, and the restart of idb companions that
// run without it. Off macOS the folder is always empty, so that both
// operations leave everything as it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenlor::xcshim {

/// The developer folder, the same text for the life of the process; empty
/// when there is none (always, off macOS).
const std::string &DeveloperDir();

/// The environment (the process's own when none is given) with
/// DEVELOPER_DIR set to the developer folder as its last entry; unchanged
/// when the folder is empty.
std::vector<std::string> Env(const std::optional<std::vector<std::string>> &env = std::nullopt);

/// Once per process: ends the idb companions that were started without this
/// developer folder, through "<idb> kill".
void RestartStaleCompanions(const std::string &idb_path);

}  // namespace quenlor::xcshim
