#include "agent/cmd/quenlor/wsservice.h"

#include <chrono>

#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/workspaces/workspaces.h"
#include "agent/internal/wtseed/wtseed.h"
#include "pkg/base/file.h"

namespace quenlor::cmd {

std::shared_ptr<workspaces::Service> openWorkspaces(const std::shared_ptr<files::Service>& filesRoot,
                                                    const std::shared_ptr<git::Service>& git,
                                                    const std::string& configDir, bool managed,
                                                    const base::Logger& log) {
  if (!filesRoot || !git) return nullptr;
  auto svc = std::make_shared<workspaces::Service>();
  svc->Root = filesRoot->Root();
  svc->StatePath = base::JoinPath(configDir, kWorkspacesStateFile);
  svc->Log = log.Component("workspaces");
  // The chat worktrees of the store, each with its main checkout.
  svc->Worktrees = wtseed::Worktrees;
  // Which workspaces some program of this user holds open, from the
  // process table; a process that cannot be read is left out.
  svc->OpenUnder = [inUseLog = *svc->Log](const std::vector<std::string>& folders) {
    return workspaces::openUnderProc(folders, inUseLog);
  };
  // A restored chat worktree is seeded from its repository like a new one.
  svc->OnRestored = [seedLog = log.Component("wtseed")](const std::string& repo, const std::string& path) {
    wtseed::SeedAsync(repo, path, seedLog);
  };
  // LeftoversIn and CloseLeftovers come from the sweeper of leftover
  // processes, which the daemon's start-up hands over.
  // A removed chat workspace's recordings are carried into its project first.
  svc->CarryMedia = git::CarryChatMedia;
  // A clearing undone by use soon after is reported; Unshare comes from the
  // sharer of installed dependencies, which the daemon's start-up hands over.
  svc->OnRegret = [managed](std::chrono::milliseconds since) {
    telemetry::Track("storage_cleanup_regret",
                     {{"after_min", static_cast<int64_t>(std::chrono::floor<std::chrono::minutes>(since).count())}, {"managed", managed}});
  };
  return svc;
}

}  // namespace quenlor::cmd
