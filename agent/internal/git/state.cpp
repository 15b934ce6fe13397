#include "agent/internal/git/state.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace quenlor::git {

std::atomic<bool> useCLTGit{false};

LockTable<std::mutex> cutLocks;
LockTable<std::binary_semaphore> mergeLocks;
LockTable<std::mutex> addLocks;

std::shared_ptr<std::mutex> cutLock(const std::string& key) { return cutLocks.Get(key); }

DiskFreeFn diskFree = [](const std::string& dir) -> base::Result<std::pair<uint64_t, uint64_t>> {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return base::Fail(base::PathError("statfs", dir, errno));
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return std::pair<uint64_t, uint64_t>{uint64_t(st.f_bavail) * unit, uint64_t(st.f_blocks) * unit};
};

}  // namespace quenlor::git
