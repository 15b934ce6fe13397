// The workings of xcshim with the developer folder as a parameter, so that
// they can be exercised where no Xcode is installed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::xcshim::internal {

/// The environment with every "DEVELOPER_DIR=" entry dropped and
/// "DEVELOPER_DIR=<dir>" appended; env itself when dir is empty.
std::vector<std::string> EnvWith(std::string_view dir, std::vector<std::string> env);

/// The companion restart for the developer folder dir, run only by the first
/// call that passes this once flag: when some running idb_companion (from
/// "pgrep -x idb_companion") lacks "DEVELOPER_DIR=<dir>" in its environment
/// (from "ps -Eww -o command= -p <pid>"), runs "<idb_path> kill" and waits
/// for it. Nothing happens when dir or idb_path is empty.
void RestartStaleCompanions(std::once_flag &once, std::string_view dir, const std::string &idb_path);

}  // namespace quenlor::xcshim::internal
