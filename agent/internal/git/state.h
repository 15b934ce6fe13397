// The package-level state that the git operations share across services:
// the choice of git program, the per-repository locks, the free-space query
// and the hook run before a worktree is removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace quenlor::git {

/// The git the runner starts when useCLTGit is on.
inline constexpr const char* kCLTGit = "/Library/Developer/CommandLineTools/usr/bin/git";

/// When on, the runner starts the Command Line Tools git instead of "git".
/// Switched on at most once per process, never off.
extern std::atomic<bool> useCLTGit;

/// A table of per-key locks: one lock guards the map, each key's own lock
/// is made on first use and never removed.
template <typename Lock>
class LockTable {
 public:
  std::shared_ptr<Lock> Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = Make();
    return slot;
  }

 private:
  static std::shared_ptr<Lock> Make() {
    if constexpr (std::is_constructible_v<Lock, std::ptrdiff_t>) {
      return std::make_shared<Lock>(1);
    } else {
      return std::make_shared<Lock>();
    }
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Lock>> locks_;
};

/// Held while a branch is moved and while a chat worktree is cut from the
/// base; keyed by the repository's git common folder.
extern LockTable<std::mutex> cutLocks;
/// The merge slot of a repository: a one-place semaphore.
extern LockTable<std::binary_semaphore> mergeLocks;
/// Serialises adds of the same worktree branch.
extern LockTable<std::mutex> addLocks;

/// The cut lock of a repository (keyed by its git common folder).
std::shared_ptr<std::mutex> cutLock(const std::string& key);

/// Free and total bytes of a folder's volume, or the error.
using DiskFreeFn = std::function<base::Result<std::pair<uint64_t, uint64_t>>(const std::string& dir)>;
/// Replaceable (tests, the daemon's start-up); set before the service runs.
extern DiskFreeFn diskFree;

/// The OAuth client id of the agent's GitHub app, fixed at build time.
#ifdef QUENLOR_GITHUB_CLIENT_ID
inline constexpr std::string_view githubClientID = QUENLOR_GITHUB_CLIENT_ID;
#else
inline constexpr std::string_view githubClientID = "";
#endif

}  // namespace quenlor::git
