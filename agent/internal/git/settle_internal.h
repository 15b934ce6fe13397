// What the sync bundle and settle files share beyond git.h: the locks a
// branch move takes, the sync identity, the readers of git's raw diff
// output and the text comparison of the settle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/git/git.h"
#include "agent/internal/git/state.h"

namespace quenlor::git {

/// How long a settle and a fast-forward from the sync ref wait for the
/// repository's merge slot (60 seconds); tests shorten it.
extern std::chrono::nanoseconds settleAcquireTimeout;

/// The refusal when the merge slot stays taken.
inline constexpr std::string_view kSettleBusy =
    "a chat is saving its work on that computer right now; try again in a moment";

/// The merge slot (taken without a holder name, waiting up to a time),
/// then the cut lock of a repository; released in the opposite order.
class BranchMoveLocks {
 public:
  explicit BranchMoveLocks(const std::string& key) : sem_(mergeLocks.Get(key)), cut_(cutLock(key)) {}
  bool Acquire(std::chrono::nanoseconds timeout) {
    if (!sem_->try_acquire_for(timeout)) return false;
    slot_ = true;
    cut_->lock();
    return true;
  }
  ~BranchMoveLocks() {
    if (!slot_) return;
    cut_->unlock();
    sem_->release();
  }
  BranchMoveLocks(const BranchMoveLocks&) = delete;
  BranchMoveLocks& operator=(const BranchMoveLocks&) = delete;

 private:
  std::shared_ptr<std::binary_semaphore> sem_;
  std::shared_ptr<std::mutex> cut_;
  bool slot_ = false;
};

/// The git arguments that make args run as the sync identity.
std::vector<std::string> settleIdent(std::vector<std::string> args);
/// Commits every change in the folder as the sync identity; the new commit.
base::Result<std::string> wipCommitAt(const Service& svc, const std::string& dir, std::string_view message);

/// One entry of `git diff --raw -z` / `git log --raw -z` output.
struct RawEntry {
  std::string old_id, new_id;
  char status = 0;
  std::string path;
};
/// Calls fn for every raw entry of -z output (paths as they are, never
/// quoted); anything else is skipped.
void eachRaw(std::string_view out, const std::function<void(const RawEntry&)>& fn);

/// CRLF line endings made LF, trailing blanks of each line and trailing
/// empty lines dropped.
std::string normalizeSpacing(std::string_view s);

/// The cheap half of settledBy: (settled, a spacing comparison could still
/// settle it).
std::pair<bool, bool> settledCheap(const std::string& path, const std::string& id, const Service::side& other);

}  // namespace quenlor::git
