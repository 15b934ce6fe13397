#include "agent/internal/trash/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::trash {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenDirAt(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

base::Result<Fd> OpenPathNoFollow(const std::string& path, mode_t create_perm, dev_t same_dev) {
  if (path.empty() || path[0] != '/') return base::Fail(base::Errorf("%q is not an absolute path", path));
  Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return base::Fail(base::PathError("open", "/", errno));
  std::string walked;
  bool creating = false;
  for (const std::string& el : base::Split(path, '/')) {
    if (el.empty() || el == ".") continue;
    walked += "/" + el;
    if (el == "..") return base::Fail(base::Errorf("%q holds \"..\"", path));
    int fd = OpenDirAt(cur.get(), el);
    if (fd < 0 && errno == ENOENT && create_perm != 0) {
      if (!creating && same_dev != 0) {
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0) return base::Fail(base::PathError("stat", base::DirName(walked), errno));
        if (st.st_dev != same_dev) return base::Fail(base::Errorf("%s is on another disk", base::DirName(walked)));
      }
      creating = true;
      if (::mkdirat(cur.get(), el.c_str(), create_perm) != 0 && errno != EEXIST) {
        return base::Fail(base::PathError("create folder", walked, errno));
      }
      fd = OpenDirAt(cur.get(), el);
    }
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return base::Fail(base::Errorf("%s is a symbolic link or not a folder", walked).WithCode(err));
      }
      return base::Fail(base::PathError("open", walked, err));
    }
    cur = Fd(fd);
  }
  return cur;
}

namespace {

base::Status removeEntries(int dirfd, const std::string& shown, dev_t dev);

// Deletes name below dirfd; dev is the disk of dirfd.
base::Status removeAt(int dirfd, const std::string& name, const std::string& shown, dev_t dev) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
  if (errno != EISDIR && errno != EPERM) return base::Fail(base::PathError("remove", shown, errno));
  Fd dir(OpenDirAt(dirfd, name));
  if (!dir.valid()) {
    int err = errno;
    // Replaced by something that is no folder since the unlink: try once more.
    if (err == ELOOP || err == ENOTDIR) {
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
      err = errno;
    }
    if (err == ENOENT) return base::Ok();
    return base::Fail(base::PathError("remove", shown, err));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::Fail(base::PathError("stat", shown, errno));
  if (st.st_dev != dev) return base::Fail(base::Errorf("remove %s: another disk is mounted there", shown));
  if (auto r = removeEntries(dir.get(), shown, dev); !r) return r;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(base::PathError("remove", shown, errno));
}

base::Status removeEntries(int dirfd, const std::string& shown, dev_t dev) {
  // The names first, then the deletions: a folder's listing is not stable
  // while its entries go.
  int listfd = ::dup(dirfd);
  if (listfd < 0) return base::Fail(base::PathError("read folder", shown, errno));
  DIR* d = ::fdopendir(listfd);
  if (!d) {
    int err = errno;
    ::close(listfd);
    return base::Fail(base::PathError("read folder", shown, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathError("read folder", shown, err));

  bool madeWritable = false;
  for (const std::string& n : names) {
    auto r = removeAt(dirfd, n, shown + "/" + n, dev);
    if (!r && !madeWritable && r.error().cause() && r.error().cause()->code() == EACCES) {
      // A read-only folder (module caches make them): ours to open up.
      struct stat st {};
      if (::fstat(dirfd, &st) == 0 && st.st_uid == ::geteuid() &&
          ::fchmod(dirfd, (st.st_mode & 07777) | S_IRWXU) == 0) {
        madeWritable = true;
        r = removeAt(dirfd, n, shown + "/" + n, dev);
      }
    }
    if (!r) return r;
  }
  return base::Ok();
}

}  // namespace

base::Status RemoveTree(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return base::Fail(base::PathError("stat", base::DirName(shown), errno));
  return removeAt(dirfd, name, shown, st.st_dev);
}

}  // namespace quenlor::trash
