#include "pkg/base/confine.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Newer than some kernel headers; the kernel tells which it knows.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace quenlor::base {
namespace {

// The rights of each Landlock version that change the file system. Older
// kernels refuse rights they do not know, so the set follows the version.
uint64_t ChangeRights(long abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// The rights above that apply to a file rather than a folder.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

Status AddRule(int ruleset, int fd, uint64_t rights) {
  struct landlock_path_beneath_attr rule {};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Fail(ErrnoError(errno).Wrap("landlock: add a rule"));
  }
  return Ok();
}

}  // namespace

Result<Fd> WriteConfinement(std::span<const int> dirs, std::span<const int> files) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return Fd();  // no Landlock in this kernel, or switched off
  const uint64_t rights = ChangeRights(abi);
  struct landlock_ruleset_attr attr {};
  attr.handled_access_fs = rights;
  // The ruleset's descriptor is close-on-exec as made.
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return Fail(ErrnoError(errno).Wrap("landlock: create a ruleset"));
  for (int fd : dirs) {
    if (auto st = AddRule(ruleset.get(), fd, rights); !st) return Fail(st.error());
  }
  for (int fd : files) {
    if (auto st = AddRule(ruleset.get(), fd, rights & kFileRights); !st) return Fail(st.error());
  }
  return ruleset;
}

}  // namespace quenlor::base
