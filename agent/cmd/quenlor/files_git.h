// The daemon's projects: the files service over the projects folder, the
// personal store's folder, the switches in effect once they are known, the
// source-host sign-in and the git services over both folders.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/internal/core/config.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::files {
class Service;
}
namespace quenlor::git {
class Auth;
class AuthStore;
class Service;
}
namespace quenlor::pkgshare {
struct Deps;
class Sharer;
}

namespace quenlor::cmd {

/// The files service on the projects folder, when the files switch is on and
/// the folder can be opened, with the configuration's earlier projects
/// folders and opened folders as its mounts; none otherwise ("files feature
/// disabled: root unavailable", error).
std::shared_ptr<files::Service> openFiles(const core::Config& cfg, const base::Logger& log);

/// The switches as the daemon applies them: the configuration's, with files
/// off when there is no files service and git off without files (git works
/// inside the projects folder that the files service serves).
core::Features effectiveFeatures(const core::Config& cfg, const std::shared_ptr<files::Service>& filesRoot);

/// The source-host sign-in over the configuration folder, shared by both git
/// services, when the git switch is on; none (and git runs without a stored
/// sign-in) when its askpass script cannot be written.
std::shared_ptr<git::AuthStore> openGitAuth(const core::Config& cfg, const core::Features& on,
                                            const base::Logger& log);

/// On a managed computer with git and files, the sharer through which the
/// npm installs of the projects and chat worktrees are shared by the share
/// daemon; none otherwise. It comes before the git and workspaces services,
/// which unmount a folder's shares before removing it; its folders are the
/// files root's projects and chat worktrees (foldersToShare, wsservice.h),
/// the same the workspaces service lists, found without that service.
std::shared_ptr<pkgshare::Sharer> makeSharer(const core::Features& on,
                                             const std::shared_ptr<files::Service>& filesRoot,
                                             const base::Logger& log);

/// The sharer's settings on a managed cloud computer: the share daemon's
/// socket, the store in the home folder (none without one), the image's
/// ready installs and the process table's open folders; without its list of
/// folders. log: the sharer's, may be absent.
pkgshare::Deps managedSharerDeps(const std::string& home, std::optional<base::Logger> log);

/// The git service over the projects folder, when the git switch is on (it
/// is off without a files service): request paths are the files service's
/// view paths. auth and sharer may be null.
std::shared_ptr<git::Service> openGit(const core::Features& on, const std::shared_ptr<files::Service>& filesRoot,
                                      std::shared_ptr<const git::Auth> auth,
                                      const std::shared_ptr<pkgshare::Sharer>& sharer, const base::Stop& stop,
                                      const base::Logger& log);

/// The personal store's folder in the configuration folder, served like a
/// files root as the path resolver of the git service that syncs it; none
/// without git or when it cannot be made.
std::shared_ptr<files::Service> openUserStore(const core::Config& cfg, const core::Features& on,
                                              const base::Logger& log);

/// The personal store's git service, sharing the main one's sign-in; none
/// without the main git service or the store.
std::shared_ptr<git::Service> openUserStoreGit(const core::Features& on, const std::shared_ptr<git::Service>& git,
                                               const std::shared_ptr<files::Service>& userStore,
                                               std::shared_ptr<const git::Auth> auth);

}  // namespace quenlor::cmd
