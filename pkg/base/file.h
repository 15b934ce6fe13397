// Files: whole-file reads, atomic replacement, private folders and advisory locks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::base {

/// Error kind of a file that does not exist (ENOENT).
inline constexpr std::string_view kNotFound = "not_found";

/// Reads the whole file. ENOENT gives an error of kind kNotFound. A file
/// larger than max_bytes gives an error instead of a partial read.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

/// Writes all of data to fd, retrying short writes and EINTR; false on any
/// other failure (errno tells). Async-signal-safe.
bool WriteFull(int fd, std::string_view data);

/// Creates the folder and its missing parents with the permission.
Status MkdirAll(const std::string& path, mode_t perm = 0700);

/// Replaces path with data: writes "<path>.tmp" (created or cut, permission
/// perm, synced), then renames it over path. The folder is created 0700 when
/// missing. On a failed write the temporary file is removed; a reader sees
/// either the old or the new file, never a partial one.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm = 0600);

/// The folder part of a path ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string DirName(std::string_view path);
/// Joins two path parts with one slash.
std::string JoinPath(std::string_view a, std::string_view b);
bool FileExists(const std::string& path);

/// An advisory lock (flock) on a lock file, released when destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Opens (creating 0600) and locks the file. With wait false, a lock held
  /// elsewhere gives an error of kind "locked" at once.
  static Result<FileLock> Acquire(const std::string& path, bool exclusive = true, bool wait = true);
  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quenlor::base
