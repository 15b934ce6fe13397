// Package files serves the user's projects folder (the files root) and the
// project folders opened or moved out of it, to the phone, the desktop page
// and the agent's own code, without ever reaching a file outside them.
// Requests name files by view paths ("/" is the root, "/<mount>/..." a
// folder from elsewhere); every operation goes through a directory handle
// that confines path resolution below its folder (dirhandle.h).
//
// It depends on base, safepath and the protocol messages only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "quenlor/v1/files.pb.h"

namespace quenlor::files {

/// Kinds of the error values below; test with err.Is(kind) anywhere in a
/// wrapped chain (the longer messages put detail behind the value's text,
/// "files: not found: <cause>", and keep its kind). The control channel maps the first three to its codes
/// 1, 2 and 3; kExistsKind gets its generic code.
inline constexpr std::string_view kNotFoundKind = "files.not_found";
inline constexpr std::string_view kEscapesRootKind = "files.escapes_root";
inline constexpr std::string_view kInvalidKind = "files.invalid";
inline constexpr std::string_view kExistsKind = "files.exists";

/// "files: not found"
base::Error ErrNotFound();
/// "files: path escapes root"
base::Error ErrEscapesRoot();
/// "files: invalid request"
base::Error ErrInvalid();
/// "files: already exists"
base::Error ErrExists();

/// The largest Write, in bytes.
inline constexpr uint64_t kMaxWriteBytes = 4194304;

/// A folder opened from elsewhere or moved out of the root; the caller keeps
/// the list in its configuration (table "files", list "linked").
struct OpenedApp {
  std::string Path;    ///< absolute path of the folder
  std::string Name;    ///< the name the user sees for it
  bool Moved = false;  ///< a project this system moved out of the root, not a folder the user opened
};

/// One extra folder (opened, moved or earlier); private to the service.
struct ExtraApp;

/// What Mounts gives, one per extra folder, in their order.
struct Mount {
  std::string Name;  ///< the name at the top of the view; unique among mounts regardless of case
  std::string Path;  ///< the folder's absolute path
  std::string Kind;  ///< "opened", "moved" or "earlier"
  std::shared_ptr<const ExtraApp> App;
};

class DirHandle;

/// A file opened by Open that yields at most the counted bytes. Not tied to
/// the service: it may be read and closed on any one thread at a time, also
/// after the service has closed.
class Reader {
 public:
  Reader(int fd, uint64_t remaining) : fd_(fd), remaining_(remaining) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// Reads up to buf.size() bytes; 0 at the end of the counted bytes.
  base::Result<size_t> Read(std::span<char> buf);
  /// Closes the file; a second close gives an "invalid argument" error.
  base::Status Close();

 private:
  int fd_;
  uint64_t remaining_;
};

/// What Open gives: the reader (the caller closes it) and the byte count it yields.
struct OpenResult {
  std::unique_ptr<Reader> reader;
  uint64_t size = 0;
};

struct Options {
  /// Resolve paths element by element with O_NOFOLLOW even where the kernel
  /// has a confined lookup (the fallback for kernels without one; tests run
  /// both forms).
  bool elementWalk = false;
};

/// The files root service. Thread-safe: every operation may be called from
/// many threads at once. Paths named "path" are view paths ("/" and "\" are
/// both separators); absolute paths are understood only inside the root.
///
/// Symbolic links: a link is followed only while its target, resolved from
/// where it sits, stays below the folder being served; a link that leads out
/// (an absolute target, or ".." climbing above the top) fails with
/// ErrEscapesRoot. List reports a link's own information, Stat and Open
/// follow it; Remove removes the link itself, never its target.
///
/// Names: a request path with a NUL, a newline, a carriage return or invalid
/// UTF-8 is refused with ErrInvalid; List leaves out entries whose name has
/// one of them (the listing's strings must be valid UTF-8).
class Service {
 public:
  /// Opens a confining handle on the folder (made absolute; it must exist).
  /// Fails with "open files root <folder>: <cause>".
  static base::Result<std::shared_ptr<Service>> New(const std::string& folder, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// The root's absolute path.
  const std::string& Root() const { return rootPath_; }
  /// Closes every extra folder's handles and the root's; every later
  /// operation fails.
  void Close();

  base::Result<v1::FilesListResult> List(std::string_view path);
  base::Result<v1::FilesStatResult> Stat(std::string_view path);
  /// Opens a file for reading from offset (capped at its size), for length
  /// bytes (0: to the end).
  base::Result<OpenResult> Open(std::string_view path, uint64_t offset, uint64_t length);
  /// Creates the folder and every missing folder above it.
  base::Status Mkdir(std::string_view path);
  /// Replaces the file's content whole (folders above are made); without
  /// overwrite an existing file gives ErrExists. A failed write leaves the
  /// old content as it was.
  base::Status Write(std::string_view path, std::string_view content, bool overwrite);
  /// Removes a file or an empty folder, or with recursive a whole tree; a
  /// missing entry is success.
  base::Status Remove(std::string_view path, bool recursive);

  /// The absolute path that a view path names.
  base::Result<std::string> Abs(std::string_view path);
  /// Like Abs, but finds a project folder that still lies in an earlier
  /// projects folder.
  base::Result<std::string> Locate(std::string_view path);
  /// The view path of an absolute path; nullopt when it has none.
  std::optional<std::string> Rel(std::string_view abs);

  /// Rebuilds the extra folders from the earlier projects folders and the
  /// opened folders.
  void SetExtras(const std::vector<std::string>& previous, const std::vector<OpenedApp>& opened);
  void SetPrevious(const std::vector<std::string>& previous);
  void SetOpened(const std::vector<OpenedApp>& opened);
  /// A copy of the opened folders as last set.
  std::vector<OpenedApp> Opened();
  /// The extra folders with their current names.
  std::vector<Mount> Mounts();
  /// The name the folder would get if it were opened now.
  std::string NameFor(std::string_view folder);
  /// Drops the extra folders of that path and closes their handles (before
  /// the folder is moved); the opened list is not changed.
  void Release(std::string_view folder);
  /// Makes the next Mounts check at once for vanished extra folders.
  void ResetMoveCheck();

 private:
  // The operations' helpers live in files.cpp as members of this friend, so
  // they can change without touching this header.
  friend struct ServiceImpl;
  Service(std::shared_ptr<DirHandle> root, std::string rootPath, Options opts);

  Options opts_;
  std::shared_ptr<DirHandle> root_;  // never replaced; closed by Close
  std::string rootPath_;
  mutable std::shared_mutex mu_;  // guards previous_, opened_ and extras_
  std::vector<std::string> previous_;
  std::vector<OpenedApp> opened_;
  std::vector<std::shared_ptr<ExtraApp>> extras_;
  std::atomic<int64_t> checked_{0};  // Unix ms of the last moved-folder check; 0: check at once
};

/// True when the folder holds a file named "quenlor.json" or a folder named ".quenlor".
bool IsQuenlorApp(const std::string& folder);

}  // namespace quenlor::files
