// What every command of quenlor-agent shares: the process-wide values set
// once at start, the way a sub-command is registered, loadConfig, the exit
// note and exit statuses.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/core/config.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace CLI {
class App;
}

namespace quenlor::cmd {

/// Process-wide values, set once at start (flags are filled by the parser).
struct Globals {
  std::chrono::system_clock::time_point agentStarted;
  std::string version;
  std::string configPath;   ///< --config; empty means the default path
  std::string apiOverride;  ///< --api of run, login, register and pair
  bool waitLogin = false;   ///< --wait-login of run
  std::string keepAwake;    ///< --keep-awake of run
  bool allowRoot = false;   ///< --allow-root of run; accepted and never read
  bool noRestart = false;   ///< --no-restart of setup
  base::Stop stop;          ///< raised by the first interrupt, terminate or hang-up signal
};
Globals& G();

/// The body of a sub-command: ends the command with an error or nothing.
using RunFn = std::function<base::Status()>;
/// Attaches the body to a (sub-)command built on the parser.
void SetRun(CLI::App* cmd, RunFn fn);

/// Every sub-command builder adds its commands to the root command. The
/// builders run in the order of the command table.
using CommandBuilder = void (*)(CLI::App& root);

/// The configuration record of --config, with --api in place of api_url. Not saved.
base::Result<core::Config> loadConfig();

/// Maps a log_level text to a level: info, warn/warning, error; else debug.
base::Level parseLogLevel(std::string_view text);

/// An error that ends the process with the status and prints nothing.
base::Error exitCode(int status);

/// Appends a line to the exit note, when one is open.
void writeExitNote(std::string_view text);

/// The version line: "quenlor <version> (linux/amd64)".
std::string versionLine();

}  // namespace quenlor::cmd
