#include "agent/cmd/quenlor/wsservice.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/workspaces/workspaces.h"
#include "agent/internal/wtseed/wtseed.h"
#include "pkg/base/file.h"

namespace quenlor::cmd {

namespace fs = std::filesystem;

namespace {

bool hasGitEntry(const fs::path& dir) {
  std::error_code ec;
  return fs::symlink_status(dir / ".git", ec).type() != fs::file_type::not_found && !ec;
}

/// The folders directly inside dir (links not followed); none when unreadable.
std::vector<fs::path> foldersIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::directory) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> chatWorktrees(const git::Service& git, const std::string& root) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& wt) {
    auto common = git.commonDir(wt.string());
    if (!common) return;
    fs::path c = fs::path(*common).lexically_normal();
    if (c.filename().empty()) c = c.parent_path();
    if (c.filename() != ".git") return;
    out[wt.lexically_normal().string()] = c.parent_path().string();
  };
  for (const fs::path& d : foldersIn(fs::path(root) / ".quenlor" / "worktrees")) {
    if (hasGitEntry(d)) {
      add(d);
      continue;
    }
    for (const fs::path& inner : foldersIn(d))
      if (hasGitEntry(inner)) add(inner);
  }
  return out;
}

std::shared_ptr<workspaces::Service> openWorkspaces(const std::shared_ptr<files::Service>& filesRoot,
                                                    const std::shared_ptr<git::Service>& git,
                                                    const std::string& configDir, bool managed,
                                                    const base::Logger& log) {
  if (!filesRoot || !git) return nullptr;
  auto svc = std::make_shared<workspaces::Service>();
  svc->Root = filesRoot->Root();
  svc->StatePath = base::JoinPath(configDir, kWorkspacesStateFile);
  svc->Log = log.Component("workspaces");
  // The git service outlives the workspaces service: both live as long as
  // the daemon.
  svc->Worktrees = [git](const std::string& root) { return chatWorktrees(*git, root); };
  // Which workspaces some program of this user holds open, from the
  // process table; a process that cannot be read makes the check count as
  // not made.
  svc->OpenUnder = workspaces::openUnderProc;
  // A restored chat worktree is seeded from its repository like a new one.
  svc->OnRestored = [seedLog = log.Component("wtseed")](const std::string& repo, const std::string& path) {
    wtseed::SeedAsync(repo, path, seedLog);
  };
  // This build has no sweeper of leftover processes: LeftoversIn and
  // CloseLeftovers stay unset (no labels, nothing to close), and every
  // running program counts for the in-use test.
  workspaces::OnRegret = [managed](std::chrono::milliseconds since) {
    telemetry::Track("storage_cleanup_regret",
                     {{"after_min", static_cast<int64_t>(std::chrono::floor<std::chrono::minutes>(since).count())}, {"managed", managed}});
  };
  return svc;
}

}  // namespace quenlor::cmd
