// The daemon's chat workspaces service: made over the files root when the
// git service exists, with the hooks that tie it to the rest of the agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/log.h"

namespace quenlor::files {
class Service;
}
namespace quenlor::git {
class Service;
}
namespace quenlor::pkgshare {
class Sharer;
}
namespace quenlor::strays {
class Sweeper;
}
namespace quenlor::warmrun {
class Manager;
}
namespace quenlor::workspaces {
class Service;
}

namespace quenlor::cmd {

/// The state file of the workspaces service, in the configuration folder.
inline constexpr const char* kWorkspacesStateFile = "workspaces.json";

/// The services the workspaces service reaches.
struct WorkspacesPeers {
  /// The sweeper of leftover processes: the workspaces show its labels and
  /// close what holds a workspace being removed. May be absent (a tool that
  /// only lists workspaces).
  std::shared_ptr<strays::Sweeper> sweeper;
  /// The warm dev servers, held weakly: a workspace about to be cleaned no
  /// longer keeps its app's dev server. May be absent.
  std::shared_ptr<warmrun::Manager> warm;
  /// The sharer of installed dependencies, whose mounts below a folder go
  /// before the folder does. May be absent.
  std::shared_ptr<pkgshare::Sharer> sharer;
};

/// The folders whose installs the sharer considers: the files root's project
/// folders and the chat worktrees of its store, the same list the workspaces
/// service made over that root gives as its Dirs.
std::vector<std::string> foldersToShare(const std::string& root);

/// The workspaces service over the files root, or none without a files or
/// git service. Its state lives in configDir; log gets component
/// "workspaces". Its clean-up regret hook reports telemetry
/// "storage_cleanup_regret" with after_min and managed.
std::shared_ptr<workspaces::Service> openWorkspaces(const std::shared_ptr<files::Service>& filesRoot,
                                                    const std::shared_ptr<git::Service>& git,
                                                    const std::string& configDir, bool managed,
                                                    const WorkspacesPeers& peers, const base::Logger& log);

}  // namespace quenlor::cmd
