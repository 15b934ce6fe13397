#include "pkg/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/random.h"

namespace quenlor::base {

namespace {

Result<int> OpenForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = PathError("open", path, err);
    if (err == ENOENT) e.WithKind(std::string(kNotFound));
    return Fail(std::move(e));
  }
  return fd;
}

// Reads fd to its end and closes it.
Result<std::string> ReadAll(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      return Fail(Errorf("read %s: file is larger than %d bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string OctalMode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Opens a regular file of at most max_bytes without blocking; a link at
// path is followed only when follow is set. The status is asked first, so
// that no device is ever opened; the opened descriptor is asked again,
// since the path may change in between.
Result<int> OpenRegular(const std::string& path, size_t max_bytes, bool follow = true) {
  auto regular = [&](const struct stat& st) -> Status {
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("read %s: not a regular file", path));
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
      return Fail(Errorf("read %s: file is larger than %d bytes", path, max_bytes));
    return Ok();
  };
  struct stat st;
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
    const int err = errno;
    Error e = PathError("stat", path, err);
    if (err == ENOENT) e.WithKind(std::string(kNotFound));
    return Fail(std::move(e));
  }
  if (auto s = regular(st); !s) return Fail(s.error());
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int err = errno;
    Error e = PathError("open", path, err);
    if (err == ENOENT) e.WithKind(std::string(kNotFound));
    return Fail(std::move(e));
  }
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (auto s = regular(st); !s) {
    close(fd);
    return Fail(s.error());
  }
  return fd;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  auto fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  return ReadAll(*fd, path, max_bytes);
}

namespace {

// Makes the opened file 0600 when it is a regular file of ours that others
// may use. The descriptor is the file that was opened: a link is changed at
// its target, and only when that target is ours.
void MakePrivate(int fd, const std::string& path, const Logger& log) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
    if (fchmod(fd, 0600) == 0) {
      log.Warn("secret file was open to other users; made it private",
               {{"path", path}, {"mode", OctalMode(st.st_mode)}});
    } else {
      log.Warn("secret file is open to other users and could not be made private",
               {{"path", path}, {"mode", OctalMode(st.st_mode)}, {"err", ErrnoError(errno)}});
    }
  }
}

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path, const Logger& log, size_t max_bytes) {
  auto fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  MakePrivate(*fd, path, log);
  return ReadAll(*fd, path, max_bytes);
}

Result<std::string> ReadSecretRegularFile(const std::string& path, const Logger& log, size_t max_bytes) {
  auto fd = OpenRegular(path, max_bytes);
  if (!fd) return Fail(fd.error());
  MakePrivate(*fd, path, log);
  return ReadAll(*fd, path, max_bytes);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, std::string_view within) {
  auto opened = OpenRegular(path, max_bytes);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  if (!within.empty()) {
    // Where the descriptor really leads, every link followed.
    char real[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), real, sizeof real);
    const std::string_view at(real, n > 0 ? static_cast<size_t>(n) : 0);
    const bool inside = n > 0 && static_cast<size_t>(n) < sizeof real &&
                        (within == "/" ? at.front() == '/'
                                       : at.size() > within.size() && at.substr(0, within.size()) == within &&
                                             at[within.size()] == '/');
    if (!inside) {
      close(fd);
      return Fail(Errorf("open %s: leads out of %s", path, within));
    }
  }
  return ReadAll(fd, path, max_bytes);
}

Result<std::string> ReadRegularFileHere(const std::string& path, size_t max_bytes) {
  auto fd = OpenRegular(path, max_bytes, false);
  if (!fd) return Fail(fd.error());
  return ReadAll(*fd, path, max_bytes);
}

Status MkdirAll(const std::string& path, mode_t perm) {
  if (path.empty()) return Ok();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, perm); !s) return s;
  }
  if (mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return Ok();
}

bool WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

Result<std::string> FollowLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(PathError("readlink", p, errno));
    if (n == 0 || static_cast<size_t>(n) >= sizeof buf) return Fail(PathError("readlink", p, ENAMETOOLONG));
    std::string target(buf, static_cast<size_t>(n));
    p = target.front() == '/' ? target : JoinPath(DirName(p), target);
  }
  return Fail(PathError("resolve", path, ELOOP));
}

namespace {

// Writes tmp (opened with the extra flags), syncs it and renames it over path.
Status WriteVia(const std::string& tmp, const std::string& path, std::string_view data, mode_t perm, int flags) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | flags, perm);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // The file may have existed with looser permissions.
  fchmod(fd, perm);
  if (!WriteFull(fd, data) || fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return Fail(PathError("write", tmp, err));
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err).WithKind("rename"));
  }
  // The rename lives in the folder: until the folder is synced, a crash may
  // bring back the old file or none.
  const std::string dir = DirName(path);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(PathError("sync", dir, errno));
  int err = fsync(dfd) == 0 ? 0 : errno;
  close(dfd);
  // EINVAL: a file system that has nothing to sync for a folder.
  if (err != 0 && err != EINVAL) return Fail(PathError("sync", dir, err));
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::string& path_in, std::string_view data, mode_t perm) {
  auto target = FollowLinks(path_in);
  if (!target) return Fail(target.error());
  const std::string& path = *target;
  if (auto s = MkdirAll(DirName(path), 0700); !s) return s;
  return WriteVia(path + ".tmp", path, data, perm, 0);
}

Status WriteFileAtomicUnique(const std::string& path_in, std::string_view data, mode_t perm) {
  auto target = FollowLinks(path_in);
  if (!target) return Fail(target.error());
  const std::string& path = *target;
  if (auto s = MkdirAll(DirName(path), 0700); !s) return s;
  auto suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  return WriteVia(path + "." + *suffix + ".tmp", path, data, perm, O_EXCL);
}

Status WriteFileVia(const std::string& tmp, const std::string& path, std::string_view data, mode_t perm) {
  return WriteVia(tmp, path, data, perm, 0);
}

std::string DirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ExistsNoFollow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<std::vector<std::string>> ReadNames(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return Fail(PathError("open", folder, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return Fail(PathError("read", folder, err));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::string>> ListNames(const std::string& folder) {
  auto names = ReadNames(folder);
  if (!names) return std::nullopt;
  return std::move(*names);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

Result<FileLock> FileLock::Acquire(const std::string& path, bool exclusive, bool wait) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(PathError("open lock", path, errno));
  int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    Error e = PathError("lock", path, err);
    if (err == EWOULDBLOCK) e.WithKind("locked");
    return Fail(std::move(e));
  }
  return FileLock(fd);
}

}  // namespace quenlor::base
