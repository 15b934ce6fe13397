#include "agent/cmd/quenlor/startup_jobs.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "agent/cmd/quenlor/loadedpages.h"
#include "agent/internal/chats/projectagents.h"
#include "agent/internal/core/config.h"
#include "agent/internal/files/files.h"
#include "agent/internal/framework/framework.h"
#include "agent/internal/git/git.h"
#include "agent/internal/starters/starters.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/wtseed/wtseed.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"

namespace quenlor::cmd {
namespace {

// How long after the start the migration of existing chat worktrees waits.
constexpr std::chrono::seconds kWorktreeMigrationDelay{120};

// Once, 120 seconds after the start (nothing when the daemon stops sooner):
// the files of existing chat worktrees that equal their main checkout's are
// shared with it, and the marker in the configuration folder keeps it from
// running again.
std::thread startWorktreeMigration(const std::shared_ptr<files::Service>& filesRoot,
                                   const std::shared_ptr<git::Service>& gitService, const core::Config& cfg,
                                   const base::Stop& stop, const base::Logger& log) {
  if (!filesRoot || !gitService) return {};
  return std::thread([stop, root = filesRoot->Root(), marker = base::JoinPath(cfg.Dir(), "wtseed-migrated"),
                      seedLog = log.Component("wtseed")] {
    telemetry::Recover("wtseed.MigrateExisting", [&] {
      if (stop.WaitFor(kWorktreeMigrationDelay)) return;
      wtseed::MigrateExisting(root, marker, seedLog, &stop);
    });
  });
}

// At every start, in the background: the guide documents brought up to
// date (an upgraded program replaces the texts an older one wrote), then the
// files root walked for what older versions left in its projects (a project
// copied or restored since the last start may bring such leftovers back).
// The stop ends the walk early.
std::thread startGuideCleanup(const std::shared_ptr<files::Service>& filesRoot,
                              std::shared_ptr<const framework::Guides> guides, const base::Stop& stop,
                              const base::Logger& log) {
  return std::thread([root = filesRoot ? filesRoot->Root() : std::string(), guides = std::move(guides), stop,
                      guideLog = log.Component("framework")] {
    telemetry::Recover("framework.Cleanup", [&] {
      guides->Write();
      if (root.empty()) return;
      const int count = guides->Cleanup(root, &guideLog, stop);
      if (stop.Raised()) return;
      if (count > 0) guideLog.Info("removed Quenlor docs from projects", {{"count", count}});
    });
  });
}

// Once, in the background: the starter apps that were never written on
// this computer are written into the files root as projects of their own,
// each made a repository by the git service when there is one. The stop
// ends it before the next starter, so a stopping agent waits for one at most.
std::thread startStarterSeeding(const std::shared_ptr<files::Service>& filesRoot,
                                const std::shared_ptr<git::Service>& gitService, const core::Config& cfg,
                                const base::Stop& stop, const base::Logger& log) {
  if (!filesRoot) return {};
  starters::ReadyFn ready;
  if (gitService) ready = [gitService](const std::string& project) { return gitService->EnsureReady(project); };
  return std::thread([root = filesRoot->Root(), state = base::JoinPath(base::DirName(cfg.Path()), starters::kStateFile),
                      ready = std::move(ready), stop, seedLog = log.Component("starters")] {
    telemetry::Recover("starters.Seed", [&] {
      starters::Seeded seeded = starters::Seed(root, state, ready, seedLog, &stop);
      if (!seeded.status) seedLog.Warn("starter projects not written", {{"err", seeded.status.error()}});
      if (seeded.written > 0) seedLog.Info("starter projects written", {{"count", seeded.written}});
      else if (seeded.status) seedLog.Debug("starter projects up to date");
    });
  });
}

}  // namespace

std::shared_ptr<StartupRelease> makeStartupRelease(const std::shared_ptr<files::Service>& filesRoot,
                                                   const base::Logger& log) {
  return std::make_shared<StartupRelease>(filesRoot ? 2 : 1, [log](size_t bytes) {
    log.Info("start-up done", {{"released_bytes", bytes}});
  });
}

StartupJobs startStartupJobs(const core::Config& cfg, const std::shared_ptr<files::Service>& filesRoot,
                             const std::shared_ptr<git::Service>& git,
                             const std::shared_ptr<const framework::Guides>& guides,
                             std::shared_ptr<chats::ProjectAgents> projectAgents,
                             std::shared_ptr<StartupRelease> startup, const base::Stop& stop,
                             const base::Logger& log) {
  StartupJobs jobs;
  jobs.worktreeMigration = startWorktreeMigration(filesRoot, git, cfg, stop, log);
  std::thread starterSeeding = startStarterSeeding(filesRoot, git, cfg, stop, log);
  std::thread guideCleanup = startGuideCleanup(filesRoot, guides, stop, log);

  // The coding assistants' set-up in every project of the files root, once
  // in the background; a chat start sets up its own project again later.
  // It follows the clean-up walk, which takes guide copies out of projects,
  // and the starter seeding, whose new projects it sets up too.
  if (!filesRoot) {
    jobs.starterSeeding = std::move(starterSeeding);
    jobs.guideCleanup = std::move(guideCleanup);
    return jobs;
  }
  jobs.projectAgents = std::thread([root = filesRoot->Root(), cleanup = std::move(guideCleanup),
                                    seeding = std::move(starterSeeding), agents = std::move(projectAgents), stop,
                                    startup = std::move(startup)]() mutable {
    base::SetThreadName("project-agents");  // named while it waits, too
    if (seeding.joinable()) seeding.join();
    if (cleanup.joinable()) cleanup.join();
    telemetry::Recover("project-agents", [&] { agents->SetupUnder(root, &stop); });
    startup->Done();
  });
  return jobs;
}

}  // namespace quenlor::cmd
