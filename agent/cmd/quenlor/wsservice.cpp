#include "agent/cmd/quenlor/wsservice.h"

#include <chrono>
#include <utility>

#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/pkgshare/pkgshare.h"
#include "agent/internal/strays/strays.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/warmrun/warmrun.h"
#include "agent/internal/workspaces/workspaces.h"
#include "agent/internal/wtseed/wtseed.h"
#include "pkg/base/file.h"

namespace quenlor::cmd {

std::vector<std::string> foldersToShare(const std::string& root) {
  return workspaces::ProjectAndChatDirs(root, wtseed::Worktrees);
}

std::shared_ptr<workspaces::Service> openWorkspaces(const std::shared_ptr<files::Service>& filesRoot,
                                                    const std::shared_ptr<git::Service>& git,
                                                    const std::string& configDir, bool managed,
                                                    const WorkspacesPeers& peers, const base::Logger& log) {
  if (!filesRoot || !git) return nullptr;
  workspaces::Deps d;
  d.Root = filesRoot->Root();
  d.StatePath = base::JoinPath(configDir, kWorkspacesStateFile);
  d.Log = log.Component("workspaces");
  // The chat worktrees of the store, each with its main checkout.
  d.Worktrees = wtseed::Worktrees;
  // Which workspaces some program of this user holds open, from the
  // process table; a process that cannot be read is left out.
  d.OpenUnder = [inUseLog = *d.Log](const std::vector<std::string>& folders) {
    return workspaces::openUnderProc(folders, inUseLog);
  };
  // A restored chat worktree is seeded from its repository like a new one.
  d.OnRestored = [seedLog = log.Component("wtseed")](const std::string& repo, const std::string& path) {
    wtseed::SeedAsync(repo, path, seedLog);
  };
  // The leftover processes holding files in a workspace, from the sweeper.
  if (peers.sweeper) {
    d.LeftoversIn = [sweeper = peers.sweeper](const std::vector<std::string>& folders) {
      return sweeper->LabelsIn(folders);
    };
    d.CloseLeftovers = [sweeper = peers.sweeper,
                        weak = std::weak_ptr<warmrun::Manager>(peers.warm)](const std::string& folder) {
      if (auto w = weak.lock()) w->StopIn(folder);
      return sweeper->CloseIn(folder);
    };
  }
  // A removed chat workspace's recordings are carried into its project first.
  d.CarryMedia = git::CarryChatMedia;
  if (peers.sharer)
    d.Unshare = [sharer = peers.sharer](const std::string& folder) { return sharer->UnmountUnder(folder); };
  // A clearing undone by use soon after is reported.
  d.OnRegret = [managed](std::chrono::milliseconds since) {
    telemetry::Track("storage_cleanup_regret",
                     {{"after_min", static_cast<int64_t>(std::chrono::floor<std::chrono::minutes>(since).count())}, {"managed", managed}});
  };
  return std::make_shared<workspaces::Service>(std::move(d));
}

}  // namespace quenlor::cmd
