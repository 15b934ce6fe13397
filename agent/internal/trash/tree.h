// Folder handling that never follows a symbolic link: descriptors opened one
// element at a time with O_NOFOLLOW, and deletion of a whole tree through
// unlinkat.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/base/error.h"

namespace quenlor::trash {

/// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Opens the folder name below dirfd without following a link; -1 and errno
/// on failure (ELOOP or ENOTDIR for a link or a non-folder).
int OpenDirAt(int dirfd, const std::string& name);

/// Opens the absolute folder path element by element from "/", following no
/// link. With create_perm non-zero, missing elements are made with that
/// permission; before the first one is made, the folder above it must be on
/// the disk same_dev (when same_dev is non-zero). Errors name the element
/// that failed.
base::Result<Fd> OpenPathNoFollow(const std::string& path, mode_t create_perm = 0, dev_t same_dev = 0);

/// Deletes name below dirfd with everything in it. Links are deleted, never
/// followed; folders of another disk (mount points) are not entered; a folder
/// of this user that refuses the deletion of its entries is made writable
/// first. Nothing there is success.
base::Status RemoveTree(int dirfd, const std::string& name, const std::string& shown);

}  // namespace quenlor::trash
