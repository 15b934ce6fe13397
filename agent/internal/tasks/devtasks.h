// The dev-server tasks inside the package: the phone app's kept dev server,
// website targets with their ports, and the live-reload loop. Only the
// tasks' own files and their tests include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/internal/tasks/tasks.h"
#include "pkg/base/error.h"

namespace quenlor::tasks {

/// The options of dev-server; every field is optional.
struct devServerOpts {
  std::string Mode;      ///< "run-app" or "website"
  std::string Target;    ///< a folder inside the project, "/"-separated
  int64_t Port = 0;      ///< 0: the mode's default
  std::string Platform;  ///< "ios" or "android" add a platform flag
  std::string Custom;    ///< website only: a dev command typed by the user
  bool Warm = false;     ///< run-app only: an early start before Run
};

// The run-app mode.
base::Result<Plan> runAppPlan(const std::string& project, const devServerOpts& o);
std::string keptMetroScript(const std::string& cli, int port, const std::string& platform, bool warm);
std::string devWatchScript(int port, const std::string& platform);
std::string devStartScript(const std::string& cli, int port);
std::string devInstallScript(const std::string& cli);

// Web targets.
struct webTarget {
  std::string RunDir;  ///< relative to the project, "/"-separated; empty: the project folder
  std::string Dev;
  int Port = 0;
  std::string Install;
  std::string Build;
  bool NoLiveReload = false;
};
base::Result<std::string> cleanTarget(std::string_view target);
/// The file's JSON object when it is readable, at most 1 MiB and an object.
std::optional<nlohmann::json> readJSONObject(const std::string& path);
base::Result<webTarget> resolveWebTarget(const std::string& project, const std::string& target);
bool isScanChild(const std::string& target);
int PortFromCommand(std::string_view command);
base::Result<Plan> websitePlan(const std::string& project, bool terminal, const devServerOpts& o);
std::string websiteWatchScript(int port, bool live, bool is_static);
std::string portFinder(int declared);
std::string winPortFinder(int declared, int need);

// Live reload.
std::string liveReloadLoop(const std::string& command, int port, bool terminal);

/// Where the restart flag of a website script lives unless
/// QUENLOR_RESTART_FLAG names one: a file of the private runtime folder,
/// named by the script's process id.
base::Result<std::string> restartFlagDefault();

base::Result<Plan> devServerTask(const Request& r);
base::Result<Plan> devPrepTask(const Request& r);

}  // namespace quenlor::tasks
