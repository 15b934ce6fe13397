// For the installers' tests: a folder that refuses its renaming and removal.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace quenlor::desktop::toolchain {

// Sets or clears a file's immutable attribute, which refuses its renaming
// and removal (EPERM) even to root; false when the file system or the
// process can't.
inline bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Clears the attribute at the end of a test, whatever happened, so that the
// folder can go.
struct Immutable {
  std::string path;
  bool set = false;
  explicit Immutable(std::string p) : path(std::move(p)) { set = SetImmutable(path, true); }
  ~Immutable() {
    if (set) SetImmutable(path, false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
};

// Why a test that needs the attribute is skipped, and what goes untested.
inline std::string NoImmutable(const std::string& untested) {
  return "the file system or this process (it needs root's CAP_LINUX_IMMUTABLE) can't make a folder immutable "
         "here, so " +
         untested + " goes untested";
}

}  // namespace quenlor::desktop::toolchain
