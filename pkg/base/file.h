// Files: whole-file reads, atomic replacement, private folders and advisory locks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::base {

/// Error kind of a file that does not exist (ENOENT).
inline constexpr std::string_view kNotFound = "not_found";

/// Reads the whole file. ENOENT gives an error of kind kNotFound. A file
/// larger than max_bytes gives an error instead of a partial read.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64u << 20);

class Logger;

/// ReadFile for a file that holds a secret (a token, a key, the settings
/// with the device token). When the file (the target, for a symbolic link)
/// is a regular file of this user that its group or others may use, it is
/// made 0600 through the open descriptor before it is read, and a warning
/// names the path and the old mode (never the content). Files of other
/// users and anything but regular files are read as they are.
Result<std::string> ReadSecretFile(const std::string& path, const Logger& log, size_t max_bytes = 64u << 20);
/// ReadSecretFile for a secret that must be a regular file: the path is
/// opened without blocking, and anything else (a FIFO, a device, a socket,
/// a folder) or a file larger than max_bytes is refused before a byte is
/// read, as ReadRegularFile does. ENOENT gives an error of kind kNotFound.
Result<std::string> ReadSecretRegularFile(const std::string& path, const Logger& log,
                                          size_t max_bytes = 64u << 20);

/// ReadFile for a file that arrived from outside (a project's own files):
/// the path is opened without blocking, and anything but a regular file (a
/// FIFO, a device, a socket, a folder) is refused before a byte is read, as
/// is a file larger than max_bytes, so a planted FIFO or a link to /dev/zero
/// can neither hang the reader nor make it hold more than max_bytes. With a
/// non-empty within (an absolute path without links), the file, once every
/// link is followed, must also lie inside that folder: a link out of it is
/// refused, worded "open <path>: leads out of <within>".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, std::string_view within = {});
/// ReadRegularFile for a file that must be the very name it is read by: a
/// symbolic link at path is refused as not a regular file, never followed.
Result<std::string> ReadRegularFileHere(const std::string& path, size_t max_bytes);

/// Writes all of data to fd, retrying short writes and EINTR; false on any
/// other failure (errno tells). Async-signal-safe.
bool WriteFull(int fd, std::string_view data);

/// Reads exactly n bytes from fd into p, retrying short reads and EINTR;
/// false at the end of the stream or on any other failure (errno tells).
bool ReadFull(int fd, char* p, size_t n);

/// Creates the folder and its missing parents with the permission.
Status MkdirAll(const std::string& path, mode_t perm = 0700);

/// Replaces path with data: writes "<target>.tmp" (created or cut,
/// permission perm, synced), then renames it over the target. The target is
/// path with the symbolic links of its last part followed, so a state file
/// that the user linked elsewhere is replaced where it lives and the link
/// stays. The target's folder is created 0700 when missing. On any failure
/// the temporary file is removed; a reader sees either the old or the new
/// file, never a partial one. A failed rename: "rename <tmp>: ..." of kind "rename".
/// After the rename the folder is synced, so that the new file survives a
/// crash; a failed sync is worded "sync <folder>: ..." and the new file stays.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm = 0600);

/// WriteFileAtomic through a temporary file of this write alone,
/// "<target>.<16 hex digits>.tmp", created exclusively: for files that
/// several threads or processes may replace at once, so that no writer cuts
/// or renames another's temporary file. The target's last part needs room
/// for the 21 added characters within the file system's name limit.
Status WriteFileAtomicUnique(const std::string& path, std::string_view data, mode_t perm = 0600);

/// The same replacement through a temporary file of the caller's naming, for
/// files whose temporary name is fixed by what else reads the folder: writes
/// tmp (created or cut, permission perm, synced) and renames it over path.
/// Links are not followed and no folder is made. On a failure of the write
/// or the rename the temporary file is removed; the folder is synced after
/// the rename as in WriteFileAtomic.
Status WriteFileVia(const std::string& tmp, const std::string& path, std::string_view data, mode_t perm = 0600);

/// path with the symbolic links of its last part followed (relative links
/// from the link's folder); path itself when it is no link or does not
/// exist. The target need not exist. A loop of links is an error.
Result<std::string> FollowLinks(const std::string& path);

/// The folder part of a path ("a/b" -> "a", "b" -> ".", "/b" -> "/").
std::string DirName(std::string_view path);
/// Joins two path parts with one slash.
std::string JoinPath(std::string_view a, std::string_view b);
/// True when something is at path, symbolic links followed (a dangling link
/// is nothing).
bool FileExists(const std::string& path);
/// True when something is at path itself: a link, even a dangling one, counts.
bool ExistsNoFollow(const std::string& path);
/// True when path names a folder, symbolic links followed.
bool IsDir(const std::string& path);
/// True when path itself is a folder: a link to one is not.
bool IsRealDir(const std::string& path);
/// True when something other than a folder is at path (a file, a pipe, a
/// device), symbolic links followed.
bool IsFile(const std::string& path);
/// True when path names a regular file, symbolic links followed.
bool IsRegularFile(const std::string& path);
/// Removes path and everything below it, ignoring failures. A link, at path
/// or inside, is removed itself and never followed.
void RemoveTree(const std::string& path);
/// The folder's entry names ("." and ".." left out) in ascending byte
/// order, or the error of opening or reading it.
Result<std::vector<std::string>> ReadNames(const std::string& folder);
/// ReadNames for callers that take any failure for "nothing to list":
/// nullopt when the folder cannot be listed.
std::optional<std::vector<std::string>> ListNames(const std::string& folder);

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
