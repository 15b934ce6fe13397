#include "agent/internal/trash/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "agent/internal/trash/info.h"
#include "agent/internal/trash/tree.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::trash {

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Info files are a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxInfoFile = 1 << 20;
constexpr int kMaxNameTries = 10000;

bool validName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

base::Error noSuchItem() { return base::Error("trash: no such item").WithKind(std::string(kNoSuchItem)); }

base::Error existsError(const std::string& dest) {
  return base::Error(base::Format("trash: restore to %s: file exists", dest))
      .WithKind(std::string(kExists))
      .WithCode(EEXIST);
}

std::string uidText() { return std::to_string(::geteuid()); }

bool under(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.size() > dir.size() && base::HasPrefix(path, dir) && path[dir.size()] == '/';
}

// One opened trash folder.
struct Trash {
  std::string dir;  // its path
  std::string top;  // the top folder of its volume; empty for the home trash
  Fd files, info;
  dev_t dev = 0;  // the disk of its files folder
};

// Opens (with create: makes first, 0700) the files and info folders of the
// trash folder open at dir.
base::Result<Trash> openFolders(const Fd& dir, std::string path, std::string top, bool create) {
  Trash t;
  t.dir = std::move(path);
  t.top = std::move(top);
  for (const char* sub : {"files", "info"}) {
    if (create && ::mkdirat(dir.get(), sub, 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("create folder", t.dir + "/" + sub, errno));
    }
    Fd fd(OpenDirAt(dir.get(), sub));
    if (!fd.valid()) return base::Fail(base::PathError("open", t.dir + "/" + sub, errno));
    (std::string_view(sub) == "files" ? t.files : t.info) = std::move(fd);
  }
  struct stat st {};
  if (::fstat(t.files.get(), &st) != 0) return base::Fail(base::PathError("stat", t.dir + "/files", errno));
  t.dev = st.st_dev;
  return t;
}

// The home trash; nothing when it is not there and create is off.
base::Result<std::optional<Trash>> homeTrash(bool create) {
  std::string dir = FreedesktopDir();
  if (dir.empty()) {
    if (create) return base::Fail("trash: no home folder for the trash");
    return std::optional<Trash>();
  }
  // ".." is left to the file system, which reads it after any linked folder
  // as the other programs that use this trash do.
  if (!HasDotDot(dir)) dir = safepath::Clean(dir);
  if (create) {
    if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error().Wrap("trash"));
  }
  // The folder itself may be reached through links the user set up (a
  // linked data folder); what lies inside it is opened without following any.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (!create && errno == ENOENT) return std::optional<Trash>();
    return base::Fail(base::PathError("trash: open", dir, errno));
  }
  auto t = openFolders(fd, dir, "", create);
  if (!t) {
    if (!create && t.error().cause() && t.error().cause()->code() == ENOENT) return std::optional<Trash>();
    return base::Fail(t.error().Wrap("trash"));
  }
  return std::optional<Trash>(std::move(*t));
}

// A trash folder of this user on the disk dev: a real folder, ours.
bool ownFolder(int fd, dev_t dev) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && st.st_dev == dev;
}

// The trash of the volume whose top folder is top (on the disk dev), made
// when missing: $top/.Trash/$uid when $top/.Trash is a sticky folder (no
// link), else $top/.Trash-$uid. Nothing when neither can be used.
std::optional<Trash> volumeTrash(const std::string& top, dev_t dev) {
  auto topfd = OpenPathNoFollow(top);
  if (!topfd) return std::nullopt;
  const std::string uid = uidText();
  const std::string prefix = top == "/" ? "" : top;
  struct stat st {};
  if (::fstatat(topfd->get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX)) {
    Fd shared(OpenDirAt(topfd->get(), ".Trash"));
    if (shared.valid() && (::mkdirat(shared.get(), uid.c_str(), 0700) == 0 || errno == EEXIST)) {
      Fd mine(OpenDirAt(shared.get(), uid));
      if (mine.valid() && ownFolder(mine.get(), dev)) {
        if (auto t = openFolders(mine, prefix + "/.Trash/" + uid, top, true)) return std::move(*t);
      }
    }
  }
  const std::string own = ".Trash-" + uid;
  if (::mkdirat(topfd->get(), own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  Fd mine(OpenDirAt(topfd->get(), own));
  if (!mine.valid() || !ownFolder(mine.get(), dev)) return std::nullopt;
  if (auto t = openFolders(mine, prefix + "/" + own, top, true)) return std::move(*t);
  return std::nullopt;
}

// The top folder of the volume that holds the folder dir (a path without
// links) on the disk dev: the highest folder above it still on that disk.
std::string topFolder(const std::string& dir, dev_t dev) {
  std::string cur = dir;
  while (cur != "/") {
    std::string up = base::DirName(cur);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) return cur;
    cur = up;
  }
  return cur;
}

// The volume trash that the index folder idx records for name, opened.
std::optional<Trash> indexedTrash(const std::string& idx, const std::string& name) {
  if (idx.empty()) return std::nullopt;
  auto text = base::ReadFile(base::JoinPath(idx, name), 64 * 1024);
  if (!text) return std::nullopt;
  std::string dir(base::TrimSpace(*text));
  if (dir.empty() || dir[0] != '/' || safepath::Clean(dir) != dir || HasDotDot(dir)) return std::nullopt;
  const std::string uid = uidText();
  std::string top;
  if (base::PathBase(dir) == ".Trash-" + uid) {
    top = base::DirName(dir);
  } else if (base::PathBase(dir) == uid && base::PathBase(base::DirName(dir)) == ".Trash") {
    top = base::DirName(base::DirName(dir));
  } else {
    return std::nullopt;
  }
  auto fd = OpenPathNoFollow(dir);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !ownFolder(fd->get(), st.st_dev)) return std::nullopt;
  auto t = openFolders(*fd, dir, top, false);
  if (!t) return std::nullopt;
  return std::move(*t);
}

void dropIndexEntry(const std::string& idx, const std::string& name) {
  if (!idx.empty()) ::unlink(base::JoinPath(idx, name).c_str());
}

bool presentAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Where the item name is: the home trash when it holds the item or its info
// file, else the volume trash the index folder idx names.
base::Result<Trash> locate(const std::string& idx, const std::string& name) {
  if (!validName(name)) return base::Fail(noSuchItem());
  auto home = homeTrash(false);
  if (!home) return base::Fail(home.error());
  const std::string infoFile = name + std::string(kInfoSuffix);
  if (*home && (presentAt((*home)->files.get(), name) || presentAt((*home)->info.get(), infoFile))) {
    return std::move(**home);
  }
  if (auto t = indexedTrash(idx, name)) {
    if (presentAt(t->files.get(), name) || presentAt(t->info.get(), infoFile)) return std::move(*t);
  }
  return base::Fail(noSuchItem());
}

// Reads one info file below the info folder; nothing usable for anything
// that is not a regular file of sensible size.
Info readInfo(int infofd, const std::string& file) {
  Fd fd(::openat(infofd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxInfoFile) {
    return {};
  }
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxInfoFile) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.size() > kMaxInfoFile) return {};
  return ParseInfo(text);
}

// Appends the items of one trash folder (with only, just that one); only a
// failure to read the info folder is an error.
base::Status listInto(const Trash& t, std::vector<Item>& out, const std::string* only = nullptr) {
  std::vector<std::string> names;
  if (only) {
    names.push_back(*only + std::string(kInfoSuffix));
  } else {
    int listfd = ::dup(t.info.get());
    if (listfd < 0) return base::Fail(base::PathError("trash: read", t.dir + "/info", errno));
    DIR* d = ::fdopendir(listfd);
    if (!d) {
      int err = errno;
      ::close(listfd);
      return base::Fail(base::PathError("trash: read", t.dir + "/info", err));
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      names.emplace_back(e->d_name);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return base::Fail(base::PathError("trash: read", t.dir + "/info", err));
  }
  for (const std::string& file : names) {
    if (!base::HasSuffix(file, kInfoSuffix)) continue;
    std::string name = file.substr(0, file.size() - kInfoSuffix.size());
    if (!validName(name)) continue;
    struct stat st {};
    if (::fstatat(t.files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
    Info info = readInfo(t.info.get(), file);
    if (info.Orig.empty()) continue;
    out.push_back(Item{name, t.dir + "/files/" + name, std::move(info.Orig), info.Deleted});
  }
  return base::Ok();
}

// A trash name made of stem and suffix that fits, with its info suffix, in
// one file name.
std::string fitName(const std::string& stem, const std::string& suffix) {
  const size_t room = NAME_MAX - kInfoSuffix.size() - suffix.size();
  if (stem.size() <= room) return stem + suffix;
  std::string_view cut = base::TruncateUTF8(stem, room);
  if (cut.empty()) cut = std::string_view(stem).substr(0, room);
  return std::string(cut) + suffix;
}

}  // namespace

base::Error ErrCrossDevice() {
  return base::Error("trash: the item is on a different disk than the trash").WithKind(std::string(kCrossDevice));
}

std::string FreedesktopDir() {
  std::string data = base::Getenv("XDG_DATA_HOME");
  // A relative value is not a valid setting; the default stands in for it.
  if (data.empty() || data[0] != '/') {
    auto home = base::HomeDir();
    if (!home || home->empty()) return "";
    data = base::JoinPath(*home, ".local/share");
  }
  return base::JoinPath(data, "Trash");
}

Bin::Bin(std::string index_dir) : index_dir_(std::move(index_dir)) {}

base::Result<std::string> Bin::Move(const std::string& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (auto home = base::HomeDir(); !home) return base::Fail(home.error());
  if (path.empty() || path[0] != '/') return base::Fail(base::Errorf("trash: %q is not an absolute path", path));

  // The former path is recorded with the folder's links resolved, so that a
  // restore can walk it without following any.
  // A ".." element is refused rather than cleaned away: after a linked
  // folder it names another place than the lexical clean would.
  const std::string cleaned = safepath::Clean(path);
  const std::string baseName = base::PathBase(cleaned);
  if (cleaned == "/" || HasDotDot(path)) return base::Fail(base::Errorf("trash: %q cannot be moved", path));
  char resolved[PATH_MAX];
  if (!::realpath(base::DirName(cleaned).c_str(), resolved)) {
    return base::Fail(base::PathError("trash: resolve", base::DirName(cleaned), errno));
  }
  const std::string parent = resolved;
  Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd.valid()) return base::Fail(base::PathError("trash: open", parent, errno));
  struct stat pst {};
  if (::fstatat(pfd.get(), baseName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(pfd.get(), &pst) != 0) {
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (st.st_dev != pst.st_dev) return base::Fail(base::Errorf("trash: another disk is mounted at %s", path));
  const std::string orig = base::JoinPath(parent == "/" ? "" : parent, baseName);

  auto home = homeTrash(true);
  if (!home) return base::Fail(home.error());
  Trash target;
  bool onHome = (*home)->dev == st.st_dev;
  if (onHome) {
    target = std::move(**home);
  } else {
    auto vol = volumeTrash(topFolder(parent, st.st_dev), st.st_dev);
    if (!vol) return base::Fail(ErrCrossDevice());
    target = std::move(*vol);
  }
  const std::string& idx = index_dir_;
  const bool indexed = !onHome && !idx.empty();
  if (indexed) {
    if (auto made = base::MkdirAll(idx, 0700); !made) return base::Fail(made.error().Wrap("trash"));
  }

  // A trash name is taken by creating its info file exclusively; names of
  // the home trash and of the indexed items are kept apart, so that a name
  // leads to one item.
  std::string stem = baseName;
  for (char& c : stem) {
    if (c == '\\') c = '_';
  }
  const std::string info = FormatInfo(orig, std::chrono::system_clock::now());
  for (int i = 1; i <= kMaxNameTries; ++i) {
    const std::string name = fitName(stem, i == 1 ? "" : "." + std::to_string(i));
    if (!validName(name)) continue;
    if (onHome && !idx.empty() && base::FileExists(base::JoinPath(idx, name))) continue;
    if (!onHome && presentAt((*home)->info.get(), name + std::string(kInfoSuffix))) continue;
    const std::string infoFile = name + std::string(kInfoSuffix);
    Fd fd(::openat(target.info.get(), infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::Fail(base::PathError("trash: create", target.dir + "/info/" + infoFile, errno));
    }
    auto unreserve = [&] { ::unlinkat(target.info.get(), infoFile.c_str(), 0); };
    if (presentAt(target.files.get(), name)) {
      unreserve();
      continue;
    }
    const std::string entry = base::JoinPath(idx, name);
    if (indexed) {
      Fd ifd(::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!ifd.valid()) {
        int err = errno;
        unreserve();
        if (err == EEXIST) continue;
        return base::Fail(base::PathError("trash: create", entry, err));
      }
      if (!base::WriteFull(ifd.get(), target.dir + "\n")) {
        int err = errno;
        ::unlink(entry.c_str());
        unreserve();
        return base::Fail(base::PathError("trash: write", entry, err));
      }
    }
    auto release = [&] {
      if (indexed) ::unlink(entry.c_str());
      unreserve();
    };
    if (!base::WriteFull(fd.get(), info) || ::fdatasync(fd.get()) != 0) {
      int err = errno;
      release();
      return base::Fail(base::PathError("trash: write", target.dir + "/info/" + infoFile, err));
    }
    if (::renameat(pfd.get(), baseName.c_str(), target.files.get(), name.c_str()) != 0) {
      int err = errno;
      release();
      if (err == EXDEV) return base::Fail(ErrCrossDevice());
      return base::Fail(base::PathError("trash: move", path, err));
    }
    return name;
  }
  return base::Fail(base::Errorf("trash: no free name for %q in %s", baseName, target.dir));
}

base::Result<std::vector<Item>> Bin::List() const {
  std::vector<Item> items;
  auto home = homeTrash(false);
  if (!home) return base::Fail(home.error());
  if (*home) {
    if (auto st = listInto(**home, items); !st) return base::Fail(st.error());
  }
  const std::string& idx = index_dir_;
  if (idx.empty()) return items;
  DIR* d = ::opendir(idx.c_str());
  if (!d) return items;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    if (!validName(name)) continue;
    auto t = indexedTrash(idx, name);
    if (!t) continue;
    if (!presentAt(t->files.get(), name) && !presentAt(t->info.get(), name + std::string(kInfoSuffix))) {
      // Restored or deleted by another program: the entry has nothing left to find.
      dropIndexEntry(idx, name);
      continue;
    }
    (void)listInto(*t, items, &name);
  }
  return items;
}

base::Status Bin::Restore(const std::string& name, const std::string& destination) const {
  auto t = locate(index_dir_, name);
  if (!t) return base::Fail(t.error());
  if (!presentAt(t->files.get(), name)) return base::Fail(noSuchItem());

  std::string dest = destination;
  if (dest.empty()) {
    dest = readInfo(t->info.get(), name + std::string(kInfoSuffix)).Orig;
    if (dest.empty()) return base::Fail(base::Errorf("trash: %s has no former path to restore to", name));
  }
  // The destination usually comes from the info file, which other programs
  // (or whoever prepared a removable disk) wrote: it is checked before
  // anything is created or moved.
  auto refuse = [&](const std::string& why) { return base::Fail(base::Errorf("trash: restore to %q: %s", dest, why)); };
  if (dest[0] != '/') return refuse("not an absolute path");
  if (HasDotDot(dest)) return refuse("the path holds \"..\"");
  const std::string clean = safepath::Clean(dest);
  if (clean == "/") return refuse("not a place to restore to");
  if (!t->top.empty() && !under(clean, t->top)) return refuse("outside " + t->top + ", the disk of the trash");
  if (clean == t->dir || under(clean, t->dir)) return refuse("inside the trash");

  auto parent = OpenPathNoFollow(base::DirName(clean), 0755, t->dev);
  if (!parent) return refuse(parent.error().message());
  struct stat st {};
  if (::fstat(parent->get(), &st) != 0) return base::Fail(base::PathError("trash: stat", base::DirName(clean), errno));
  if (st.st_dev != t->dev) return refuse("on another disk than the trash");
  const std::string leaf = base::PathBase(clean);
  if (presentAt(parent->get(), leaf)) return base::Fail(existsError(dest));
  if (::renameat2(t->files.get(), name.c_str(), parent->get(), leaf.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: the check above stands in.
      err = ::renameat(t->files.get(), name.c_str(), parent->get(), leaf.c_str()) == 0 ? 0 : errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) return base::Fail(existsError(dest));
    if (err != 0) return base::Fail(base::PathError("trash: restore to", dest, err));
  }
  ::unlinkat(t->info.get(), (name + std::string(kInfoSuffix)).c_str(), 0);
  if (!t->top.empty()) dropIndexEntry(index_dir_, name);
  return base::Ok();
}

base::Status Bin::Remove(const std::string& name, const RemoveStep& first) const {
  auto t = locate(index_dir_, name);
  if (!t) return base::Fail(t.error());
  const std::string path = t->dir + "/files/" + name;
  if (first) {
    if (auto st = first(path); !st) return st;
  }
  if (auto st = RemoveTree(t->files.get(), name, path); !st) return base::Fail(st.error().Wrap("trash"));
  ::unlinkat(t->info.get(), (name + std::string(kInfoSuffix)).c_str(), 0);
  if (!t->top.empty()) dropIndexEntry(index_dir_, name);
  return base::Ok();
}

}  // namespace quenlor::trash
