// The Linux form of the confining directory handle: openat2 with
// RESOLVE_BENEATH where the kernel has it, else a walk of O_NOFOLLOW opens
// that reads and follows each link itself (see dirhandle.h for the rule).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <mutex>

#include "agent/internal/files/dirhandle.h"
#include "pkg/safepath/safepath.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::files {

namespace {

// The most links one lookup follows, as the kernel's own limit.
constexpr int kMaxLinks = 40;
// How often a lookup or removal that met a concurrent change is tried again.
constexpr int kRetries = 8;

// "<op> <rel>: <cause>", with an escape worded as the handle's contract says.
base::Error opError(std::string_view op, std::string_view rel, int err) {
  if (err == EXDEV) {
    return base::Error("path escapes from parent")
        .WithCode(EXDEV)
        .WithKind("errno")
        .Wrap(base::Format("%s %s", op, rel))
        .WithKind(std::string(kEscapesKind));
  }
  return base::PathError(op, rel, err);
}

using base::Fd;

// The non-empty elements of a slash path other than ".".
std::deque<std::string> elements(std::string_view path) {
  std::deque<std::string> out;
  for (std::string& e : base::Split(path, '/')) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

// The cleaned relative form of rel; nullopt when it leaves the folder.
std::optional<std::string> cleanRel(std::string_view rel) {
  std::string c = safepath::Clean(rel);
  if (c.starts_with('/') || c == ".." || c.starts_with("../")) return std::nullopt;
  return c;
}

long openat2(int dirfd, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
}

// Resolves rel below root one element at a time, each opened with
// O_NOFOLLOW below the descriptor of the one before; a link is read and its
// target put in front of what is left, and ".." steps back to the element
// before, never above root. With openLast the last element is opened with
// flags into *out; without, the walk stops at the last element (which need
// not exist). canon, when given, receives the link-free elements from root
// to the result. Returns 0 or an errno value (EXDEV for an escape).
int walk(int root, std::string_view rel, int flags, mode_t mode, bool openLast, int* out,
         std::vector<std::string>* canon) {
  std::vector<Fd> stack;
  std::vector<std::string> names;
  std::deque<std::string> todo = elements(rel);
  int links = 0;
  auto cur = [&] { return stack.empty() ? root : stack.back().get(); };
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (stack.empty()) return EXDEV;
      stack.pop_back();
      names.pop_back();
      continue;
    }
    const bool last = todo.empty();
    int failed = 0;  // why opening the element failed, when it may be a link
    if (!last) {
      int fd = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        stack.emplace_back(fd);
        names.push_back(std::move(name));
        continue;
      }
      failed = errno;
      if (failed != ENOTDIR && failed != ELOOP) return failed;
    } else if (openLast) {
      int fd = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        struct stat st {};
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
        if (!(flags & O_PATH) || ::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) {
          *out = fd;
          if (canon) {
            *canon = std::move(names);
            canon->push_back(std::move(name));
          }
          return 0;
        }
        ::close(fd);
        failed = ELOOP;
      } else {
        failed = errno;
        if (failed != ENOTDIR && failed != ELOOP) return failed;
      }
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(cur(), name.c_str(), buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      if (!last || openLast) return (err == EINVAL && failed) ? failed : err;
      // The walk ends at the last element: not a link (EINVAL) or missing.
      if (err != EINVAL && err != ENOENT) return err;
      if (canon) {
        *canon = std::move(names);
        canon->push_back(std::move(name));
      }
      return 0;
    }
    if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
    if (++links > kMaxLinks) return ELOOP;
    std::string_view target(buf, static_cast<size_t>(n));
    if (target.empty()) return ENOENT;
    if (target.front() == '/') return EXDEV;
    std::deque<std::string> more = elements(target);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  // Nothing left: the result is the folder the walk stands in.
  if (canon) *canon = std::move(names);
  if (!openLast) return 0;
  int fd = ::openat(cur(), ".", flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  *out = fd;
  return 0;
}

// Opens the cleaned rel below root with flags, by the kernel's confined
// lookup or by the walk. Returns 0 or an errno value.
int resolveAt(int root, bool kernel, const std::string& rel, int flags, mode_t mode, int* out) {
  if (kernel) {
    for (int i = 0; i < kRetries; ++i) {
      long fd = openat2(root, rel, flags, mode);
      if (fd >= 0) {
        *out = static_cast<int>(fd);
        return 0;
      }
      // EAGAIN: a rename elsewhere raced a ".." of the lookup; try again,
      // and after that walk, which has no such limit.
      if (errno != EAGAIN) return errno == ENOSYS ? walk(root, rel, flags, mode, true, out, nullptr) : errno;
    }
  }
  return walk(root, rel, flags, mode, true, out, nullptr);
}

// The folder that holds the last element of a cleaned rel other than ".",
// and that element's name.
struct Parent {
  Fd owned;
  int fd = -1;
  std::string name;
};

int parentAt(int root, bool kernel, const std::string& rel, int flags, Parent* p) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    p->owned.reset();
    p->fd = root;
    p->name = rel;
    return 0;
  }
  int fd = -1;
  if (int err = resolveAt(root, kernel, rel.substr(0, slash), flags | O_DIRECTORY, 0, &fd)) return err;
  p->owned = Fd(fd);
  p->fd = fd;
  p->name = rel.substr(slash + 1);
  return 0;
}

int removeTree(int dirfd, const std::string& name);

// Removes everything in the folder fd (which stays), never following a
// link; goes on past a failure and returns the first.
int removeContents(int fd) {
  int rd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rd < 0) return errno;
  DIR* d = ::fdopendir(rd);
  if (!d) {
    int err = errno;
    ::close(rd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return err;
  int first = 0;
  for (const std::string& n : names) {
    if (int e = removeTree(fd, n); e && !first) first = e;
  }
  return first;
}

// Removes the entry name of dirfd: a folder with all it holds, anything else
// (a link included) by itself. Missing is success.
int removeTree(int dirfd, const std::string& name) {
  for (int i = 0; i < kRetries; ++i) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
      if (errno == EISDIR) continue;  // became a folder meanwhile
      return errno;
    }
    Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ENOENT) return 0;
      if (errno == ELOOP || errno == ENOTDIR) continue;  // swapped for a link or file: look again
      return errno;
    }
    if (int err = removeContents(sub.get())) return err;
    sub.reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) return errno;
    // Something was put there meanwhile: go round again.
  }
  return ENOTEMPTY;
}

base::Result<std::string> tempName() {
  auto hex = base::RandomHex(8);
  if (!hex) return base::Fail(hex.error());
  return base::Format(".quenlor-write-%s.tmp", *hex);
}

}  // namespace

base::Result<std::shared_ptr<DirHandle>> DirHandle::Open(const std::string& path, Resolver resolver) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  bool kernel = false;
  if (resolver == Resolver::Auto) {
    long probe = openat2(fd, ".", O_PATH, 0);
    if (probe >= 0) {
      ::close(static_cast<int>(probe));
      kernel = true;
    }
  }
  return std::shared_ptr<DirHandle>(new DirHandle(fd, kernel, path));
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

void DirHandle::Close() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<int> DirHandle::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("open", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("open", rel, EXDEV));
  int fd = -1;
  if (int err = resolveAt(fd_, kernel_, *c, flags, mode, &fd)) return base::Fail(opError("open", rel, err));
  return fd;
}

base::Result<struct stat> DirHandle::Stat(std::string_view rel) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("stat", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("stat", rel, EXDEV));
  int fd = -1;
  if (int err = resolveAt(fd_, kernel_, *c, O_PATH, 0, &fd)) return base::Fail(opError("stat", rel, err));
  Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(opError("stat", rel, errno));
  return st;
}

base::Result<struct stat> DirHandle::Lstat(std::string_view rel) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("lstat", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("lstat", rel, EXDEV));
  struct stat st {};
  if (*c == ".") {
    if (::fstat(fd_, &st) != 0) return base::Fail(opError("lstat", rel, errno));
    return st;
  }
  Parent p;
  if (int err = parentAt(fd_, kernel_, *c, O_PATH, &p)) return base::Fail(opError("lstat", rel, err));
  if (::fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail(opError("lstat", rel, errno));
  return st;
}

base::Result<std::vector<DirEntry>> DirHandle::ReadDir(std::string_view rel) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("open", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("open", rel, EXDEV));
  int fd = -1;
  if (int err = resolveAt(fd_, kernel_, *c, O_RDONLY | O_DIRECTORY, 0, &fd)) {
    return base::Fail(opError("open", rel, err));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::Fail(opError("readdir", rel, err));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      DirEntry de;
      if (::fstatat(::dirfd(d), e->d_name, &de.info, AT_SYMLINK_NOFOLLOW) == 0) {
        de.name = n;
        out.push_back(std::move(de));
      }
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return base::Fail(opError("readdir", rel, err));
  return out;
}

base::Status DirHandle::Mkdir(std::string_view rel, mode_t mode) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("mkdir", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("mkdir", rel, EXDEV));
  if (*c == ".") return base::Fail(opError("mkdir", rel, EEXIST));
  Parent p;
  if (int err = parentAt(fd_, kernel_, *c, O_PATH, &p)) return base::Fail(opError("mkdir", rel, err));
  if (::mkdirat(p.fd, p.name.c_str(), mode) != 0) return base::Fail(opError("mkdir", rel, errno));
  return base::Ok();
}

base::Status DirHandle::WriteFile(std::string_view rel, std::string_view content, bool overwrite, mode_t mode) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("open", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("open", rel, EXDEV));
  if (*c == ".") return base::Fail(opError("open", rel, EISDIR));
  Parent p;
  if (int err = parentAt(fd_, kernel_, *c, O_RDONLY, &p)) return base::Fail(opError("open", rel, err));
  struct stat st {};
  bool exists = ::fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    if (!overwrite) return base::Fail(opError("open", rel, EEXIST));
    // Replace the file the link names, where it lies, and keep the link.
    std::vector<std::string> canon;
    int unused = -1;
    if (int err = walk(fd_, *c, 0, 0, false, &unused, &canon)) return base::Fail(opError("open", rel, err));
    if (canon.empty()) return base::Fail(opError("open", rel, EISDIR));
    std::string real;
    for (const std::string& e : canon) real += (real.empty() ? "" : "/") + e;
    if (int err = parentAt(fd_, kernel_, real, O_RDONLY, &p)) return base::Fail(opError("open", rel, err));
    exists = ::fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (exists && S_ISDIR(st.st_mode)) return base::Fail(opError("open", rel, EISDIR));
  if (exists && !overwrite) return base::Fail(opError("open", rel, EEXIST));

  std::string tmp;
  Fd out;
  for (int i = 0; i < kRetries && out.get() < 0; ++i) {
    auto name = tempName();
    if (!name) return base::Fail(name.error());
    tmp = std::move(*name);
    out = Fd(::openat(p.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : mode));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) return base::Fail(opError("open", rel, errno));
  auto fail = [&](std::string_view op, int err) {
    out.reset();
    ::unlinkat(p.fd, tmp.c_str(), 0);
    return base::Fail(opError(op, rel, err));
  };
  // A replaced file keeps its permission bits.
  if (exists && S_ISREG(st.st_mode) && ::fchmod(out.get(), st.st_mode & 07777) != 0) return fail("chmod", errno);
  if (!base::WriteFull(out.get(), content)) return fail("write", errno);
  if (::fsync(out.get()) != 0) return fail("sync", errno);
  if (::close(out.release()) != 0) return fail("close", errno);
  if (overwrite) {
    if (::renameat(p.fd, tmp.c_str(), p.fd, p.name.c_str()) != 0) return fail("rename", errno);
  } else if (::renameat2(p.fd, tmp.c_str(), p.fd, p.name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return fail("rename", errno);
    // A file system without the no-replace rename: a hard link does the same.
    if (::linkat(p.fd, tmp.c_str(), p.fd, p.name.c_str(), 0) != 0) return fail("link", errno);
    ::unlinkat(p.fd, tmp.c_str(), 0);
  }
  ::fsync(p.fd);  // the rename itself; the content is already safe
  return base::Ok();
}

base::Status DirHandle::Remove(std::string_view rel) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("remove", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("remove", rel, EXDEV));
  if (*c == ".") return base::Fail(opError("remove", rel, EBUSY));
  Parent p;
  if (int err = parentAt(fd_, kernel_, *c, O_PATH, &p)) return base::Fail(opError("remove", rel, err));
  if (::unlinkat(p.fd, p.name.c_str(), 0) == 0) return base::Ok();
  if (errno != EISDIR) return base::Fail(opError("remove", rel, errno));
  if (::unlinkat(p.fd, p.name.c_str(), AT_REMOVEDIR) != 0) return base::Fail(opError("remove", rel, errno));
  return base::Ok();
}

base::Status DirHandle::RemoveAll(std::string_view rel) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("remove", rel, EBADF));
  auto c = cleanRel(rel);
  if (!c) return base::Fail(opError("remove", rel, EXDEV));
  if (*c == ".") {
    if (int err = removeContents(fd_)) return base::Fail(opError("remove", rel, err));
    return base::Ok();
  }
  Parent p;
  if (int err = parentAt(fd_, kernel_, *c, O_PATH, &p)) {
    if (err == ENOENT) return base::Ok();
    return base::Fail(opError("remove", rel, err));
  }
  if (int err = removeTree(p.fd, p.name)) return base::Fail(opError("remove", rel, err));
  return base::Ok();
}

base::Status DirHandle::RemoveSelf(bool recursive) const {
  std::shared_lock lock(mu_);
  if (fd_ < 0) return base::Fail(opError("remove", path_, EBADF));
  if (recursive) {
    if (int err = removeContents(fd_)) return base::Fail(opError("remove", path_, err));
  }
  std::string name = base::PathBase(path_);
  if (name == "/" || name == "." || name == "..") return base::Fail(opError("remove", path_, EBUSY));
  Fd parent(::open(base::DirName(path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(opError("remove", path_, errno));
  }
  struct stat self {}, there {};
  if (::fstat(fd_, &self) != 0) return base::Fail(opError("remove", path_, errno));
  if (::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(opError("remove", path_, errno));
  }
  // Something else stands at the path now (a link, another folder): the
  // folder this handle serves is no longer there, and that is left alone.
  if (!S_ISDIR(there.st_mode) || there.st_dev != self.st_dev || there.st_ino != self.st_ino) return base::Ok();
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(opError("remove", path_, errno));
  }
  return base::Ok();
}

base::Result<struct stat> DirHandle::Self() const {
  std::shared_lock lock(mu_);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return base::Fail(opError("stat", ".", fd_ < 0 ? EBADF : errno));
  return st;
}

}  // namespace quenlor::files
