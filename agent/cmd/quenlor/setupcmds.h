// The setup and keep-awake commands of computers that run the agent without
// the desktop application, and the keep-awake mode the daemon chooses.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/core/config.h"

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// Adds `setup` and `keep-awake`.
void addSetupCommands(CLI::App& root);

/// The daemon's keep-awake mode: the first valid one of the --keep-awake
/// flag and the configuration's keep_awake; else "always" on a supervised
/// headless install and "off" elsewhere.
std::string keepAwakeMode(std::string_view flag, const core::Config& cfg);

/// Whether the open file is an interactive terminal (a character device
/// other than /dev/null).
bool isTerminal(int fd);

/// The error text of a failed set-up for its progress file: the message
/// (its last 600 bytes after "…" when longer) and where the full log is.
std::string setupError(std::string_view cfg_dir, std::string_view part, std::string_view message);

}  // namespace quenlor::cmd
