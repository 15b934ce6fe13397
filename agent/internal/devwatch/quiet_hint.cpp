#include "agent/internal/devwatch/quiet_hint.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quenlor::devwatch {
namespace {

constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                             IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// File systems whose changes may come from elsewhere (another computer, a
// host outside a virtual machine or container, a user-space file system):
// the local kernel's events don't cover them.
bool eventsCoverAll(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x517B:      // SMB
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P (WSL, virtual machines)
    case 0x6A656A63:  // virtiofs
    case 0x00C36400:  // Ceph
    case 0x47504653:  // GPFS
    case 0x5346414F:  // AFS
      return false;
    default:
      return true;
  }
}

}  // namespace

QuietHint::QuietHint(const std::string& dir, std::chrono::milliseconds longest)
    : dir_(dir), longest_(longest), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  usable_ = fd_.valid() && eventsCoverAll(dir);
}

bool QuietHint::drain() {
  bool any = false;
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) usable_ = false;
    return any;
  }
}

bool QuietHint::Quiet() {
  if (!usable_) return false;
  if (drain()) dirty_ = true;
  return complete_ && !dirty_ && std::chrono::steady_clock::now() - walked_ < longest_;
}

void QuietHint::Walking() {
  if (!usable_) return;
  drain();
  dirty_ = false;
  walked_ = std::chrono::steady_clock::now();
}

void QuietHint::Walked(const std::vector<std::string>& folders, bool complete) {
  if (!usable_) return;
  // Folders a walk cut short never reached would go unwatched.
  complete_ = complete;
  if (!complete) return;
  for (const std::string& rel : folders) {
    const std::string path = rel.empty() ? dir_ : dir_ + "/" + rel;
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kEvents);
    if (wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        dirty_ = true;  // gone since the walk: the next walk sees it
        continue;
      }
      usable_ = false;  // over the watch limit: no more hints
      return;
    }
    // A folder watched only now may have changed before its watch existed.
    if (watches_.insert(wd).second) dirty_ = true;
  }
}

}  // namespace quenlor::devwatch
