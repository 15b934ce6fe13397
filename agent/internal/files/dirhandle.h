// A directory handle that confines path resolution below its folder: a ".."
// that would leave it, or a symbolic link whose target lies outside it,
// fails with an error of kind kEscapesKind ("<op> <path>: path escapes from
// parent"). The files service does every file operation through one of
// these. This header is the platform-neutral face; dirhandle_linux.cpp is the
// Linux form.
//
// Symbolic links: a relative link whose target, resolved from where the link
// sits, stays below the folder is followed; an absolute link is refused even
// when it names a place inside, because the folder's own absolute path is not
// something a confined lookup may rely on (it can be moved or reached through
// another name). Removal never follows a link: it removes the link itself.
//
// Two resolvers give that same outcome: the kernel's openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, and, where the kernel lacks it,
// a walk that opens one element at a time with O_NOFOLLOW below the
// descriptor of the element before and reads every link itself, so a folder
// swapped for a link while a request is under way is never passed through.
//
// Paths given to a handle are relative, "/"-separated, "." for the folder;
// they are cleaned lexically first, and one that climbs above the folder
// fails as an escape.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::files {

/// The kind of a handle's error for a path that leads out of its folder.
inline constexpr std::string_view kEscapesKind = "files.escapes";

/// How a handle resolves paths below its folder.
enum class Resolver {
  Auto,  ///< the kernel's confined lookup where it has one, else Walk
  Walk,  ///< element by element with O_NOFOLLOW, checking each link itself
};

/// One entry of a folder listing with its own (link-not-followed) information.
struct DirEntry {
  std::string name;
  struct stat info {};
};

/// Thread-safe. Close waits for operations under way (so a descriptor number
/// is never reused under one of them); later operations fail.
class DirHandle {
 public:
  /// Opens the folder by its absolute path (links in that path are followed).
  static base::Result<std::shared_ptr<DirHandle>> Open(const std::string& path, Resolver resolver = Resolver::Auto);
  ~DirHandle();
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  /// Closes the handle; later operations fail with "bad file descriptor".
  void Close();

  /// Opens rel with the open flags (O_CREAT needs mode); links inside are
  /// followed. The caller owns the descriptor.
  base::Result<int> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  /// The information of rel, links inside followed.
  base::Result<struct stat> Stat(std::string_view rel) const;
  /// The information of rel itself (a final link is not followed; links
  /// above it are).
  base::Result<struct stat> Lstat(std::string_view rel) const;
  /// The entries of the folder rel, without "." and ".."; entries whose
  /// information cannot be read are left out.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  /// Creates the folder rel (its parent must exist).
  base::Status Mkdir(std::string_view rel, mode_t mode) const;
  /// Replaces the file rel whole: the content goes to a new file in the same
  /// folder, which is then renamed over rel, so a failure leaves the old file
  /// as it was. Without overwrite an existing rel fails with EEXIST. A new
  /// file gets mode (less the umask); a replaced one keeps its permissions.
  /// A final link that stays inside is followed: the file it names is
  /// replaced and the link stays. The new content is synced before the
  /// rename and the folder after it.
  base::Status WriteFile(std::string_view rel, std::string_view content, bool overwrite, mode_t mode) const;
  /// Removes the file, link or empty folder rel (a final link itself).
  base::Status Remove(std::string_view rel) const;
  /// Removes rel and, for a folder, everything below it, never following a
  /// link; rel "." empties the handle's own folder. A missing rel is success.
  base::Status RemoveAll(std::string_view rel) const;
  /// Removes the handle's own folder from its parent (found by the path the
  /// handle was opened on, and checked to be this same folder, not a link or
  /// another folder put in its place); with recursive its content goes first,
  /// through the handle. A folder already gone is success.
  base::Status RemoveSelf(bool recursive) const;
  /// The information of the handle's folder.
  base::Result<struct stat> Self() const;

  /// Whether the kernel's confined lookup is in use.
  bool Kernel() const { return kernel_; }

 private:
  DirHandle(int fd, bool kernel, std::string path) : fd_(fd), kernel_(kernel), path_(std::move(path)) {}

  mutable std::shared_mutex mu_;  // shared by operations, exclusive for Close
  int fd_;
  bool kernel_;
  std::string path_;
};

}  // namespace quenlor::files
