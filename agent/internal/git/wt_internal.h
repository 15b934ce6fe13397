// What the worktree, merge and conflict files of the package share beyond
// git.h: path helpers of the worktree store and the merge slot's holders.
#pragma once

#include <chrono>
#include <string>

namespace quenlor::git {

/// Both paths with their symbolic links resolved (only cleaned when that
/// fails) are the same text.
bool samePath(const std::string& a, const std::string& b);
/// Whether a folder at or above the path's parent is a worktree store
/// (a folder "worktrees" inside a folder ".quenlor").
bool inWorktreeStore(const std::string& path);
/// Writes the store's ignore file when the path lies in a store that has
/// none yet; write errors are ignored.
void ignoreWorktreeStore(const std::string& path);

/// How long a merge waits for the repository's merge slot (90 seconds);
/// tests shorten it.
extern std::chrono::nanoseconds mergeAcquireTimeout;

/// The merge slot of a repository (keyed by its git common folder) with the
/// name of the merge that holds it, so that only that merge frees it.
/// Others that take the slot without a name (a fast-forward, a settle) go
/// through mergeLocks directly and are seen here as an unnamed holder.
enum class SlotClaim {
  kHeld,     ///< the holder had it already
  kClaimed,  ///< it was free and the holder has it now
  kOther,    ///< another named merge has it
  kBusy,     ///< taken without a name
};
/// Waits up to timeout for the slot and records holder; false on time-out.
bool acquireMergeSlot(const std::string& key, const std::string& holder, std::chrono::nanoseconds timeout);
/// Takes the slot for holder without waiting when it is free.
SlotClaim claimMergeSlot(const std::string& key, const std::string& holder);
/// Frees the slot when holder has it; otherwise does nothing.
void releaseMergeSlot(const std::string& key, const std::string& holder);

}  // namespace quenlor::git
