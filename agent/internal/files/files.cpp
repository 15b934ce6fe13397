#include "agent/internal/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <locale>
#include <set>

#include "agent/internal/files/dirhandle.h"
#include "pkg/safepath/safepath.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::files {

base::Error ErrNotFound() { return base::Error("files: not found").WithKind(std::string(kNotFoundKind)); }
base::Error ErrEscapesRoot() { return base::Error("files: path escapes root").WithKind(std::string(kEscapesRootKind)); }
base::Error ErrInvalid() { return base::Error("files: invalid request").WithKind(std::string(kInvalidKind)); }
base::Error ErrExists() { return base::Error("files: already exists").WithKind(std::string(kExistsKind)); }

/// One extra folder: opened, moved or found in an earlier projects folder.
struct ExtraApp {
  std::string kind;  // "opened", "moved" or "earlier"
  std::string name;  // the wanted name; empty for "earlier"
  std::shared_ptr<DirHandle> root;
  std::string path;
  std::shared_ptr<DirHandle> wt;  // the earlier project's chat worktree folder, when it has one
  std::string wtPath;

  void close() const {
    root->Close();
    if (wt) wt->Close();
  }
};

namespace {

constexpr int64_t kMoveCheckMs = 2000;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The errno value of an error from a handle, or 0.
int errnoOf(const base::Error& e) {
  const base::Error* f = e.Find("errno");
  return f ? f->code() : 0;
}

// What a handle's failure means to a caller of the service.
base::Error mapErr(const base::Error& e) {
  int code = errnoOf(e);
  if (code == ENOENT) return base::Errorf("%w: %v", ErrNotFound(), e);
  if (code == EACCES || code == EPERM || e.Is(kEscapesKind)) {
    return base::Errorf("%w: %v", ErrEscapesRoot(), e);
  }
  return e;
}

// A name the listing's strings can carry and a request may use: valid UTF-8
// without NUL, newline or carriage return.
bool validName(std::string_view s) {
  return base::ValidUTF8(s) && s.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// The last element of a path as Go's filepath.Base gives it.
std::string lastElem(std::string_view p) { return base::PathBase(p); }

std::string joinPath(std::string_view a, std::string_view b) {
  if (b.empty() || b == ".") return std::string(a);
  return base::JoinPath(std::string(a), std::string(b));
}

// The lower-case form of a name, for comparing names regardless of case
// (letters beyond ASCII too, by the C.UTF-8 locale's rules).
std::string fold(std::string_view s) {
  static const std::locale* loc = [] {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return new std::locale(std::locale::classic());
    }
  }();
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(*loc);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (n == 0) break;
    if (r == base::kRuneError && n == 1) {
      out += s[0];  // an invalid byte stays as it is
    } else {
      base::AppendRune(out, static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

v1::FileEntry entryFromInfo(const std::string& name, const struct stat& st) {
  v1::FileEntry e;
  e.set_name(name);
  e.set_is_dir(S_ISDIR(st.st_mode));
  e.set_size(static_cast<int64_t>(st.st_size));
  e.set_mod_time_unix(static_cast<int64_t>(st.st_mtim.tv_sec));
  e.set_mode(static_cast<uint32_t>(st.st_mode & 0777));
  return e;
}

Resolver resolverOf(const Options& o) { return o.elementWalk ? Resolver::Walk : Resolver::Auto; }

}  // namespace

/// The operations' helpers, with access to the service's fields.
struct ServiceImpl {
  struct Target {
    std::shared_ptr<DirHandle> dir;
    std::string folder;  // the handle's folder
    std::string rel;     // below it; "." for the folder
    std::shared_ptr<const ExtraApp> app;  // the mount, when the target is in one (not its worktree)
  };

  // Resolving a view path into a cleaned path relative to the root.
  static base::Result<std::string> resolve(const Service& s, std::string_view path) {
    if (!base::ValidUTF8(path)) return base::Fail(base::Errorf("%w: the path is not valid UTF-8", ErrInvalid()));
    if (!validName(path)) {
      return base::Fail(base::Errorf("%w: the path holds a NUL, newline or carriage return", ErrInvalid()));
    }
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.starts_with('/')) {
      auto rel = safepath::Rel(s.rootPath_, safepath::Clean(p));
      if (!rel || *rel == ".." || rel->starts_with("../")) {
        p.erase(0, p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/'));
      } else {
        p = *rel;
      }
    }
    std::string c = safepath::Clean(std::string("/").append(p));
    c.erase(0, 1);
    if (c.empty()) c.push_back('.');
    // A second guard: the result must name the root or something below it.
    std::string joined = joinPath(s.rootPath_, c);
    if (joined != s.rootPath_ && !safepath::RelInside(s.rootPath_, joined)) return base::Fail(ErrEscapesRoot());
    return c;
  }

  static base::Result<Target> target(Service& s, const std::string& rel) {
    if (rel == ".") return Target{s.root_, s.rootPath_, ".", nullptr};
    std::vector<Mount> mounts = s.Mounts();
    std::vector<std::string> parts = base::Split(rel, '/');
    if (parts.size() >= 4 && parts[0] == ".quenlor" && parts[1] == "worktrees") {
      for (const Mount& m : mounts) {
        if (m.Name != parts[2] || !m.App->wt) continue;
        std::string top = parts[0] + "/" + parts[1] + "/" + parts[2] + "/" + parts[3];
        if (!s.root_->Lstat(top) && m.App->wt->Lstat(parts[3])) {
          std::string rest = parts[3];
          for (size_t i = 4; i < parts.size(); ++i) rest += "/" + parts[i];
          return Target{m.App->wt, m.App->wtPath, rest, nullptr};
        }
        break;
      }
    }
    for (const Mount& m : mounts) {
      if (m.Name != parts[0]) continue;
      std::string rest = rel.size() > parts[0].size() ? rel.substr(parts[0].size() + 1) : ".";
      return Target{m.App->root, m.App->path, rest, m.App};
    }
    return Target{s.root_, s.rootPath_, rel, nullptr};
  }

  static void dropMoved(Service& s) {
    int64_t last = s.checked_.load();
    int64_t now = nowMs();
    if (now - last < kMoveCheckMs) return;
    if (!s.checked_.compare_exchange_strong(last, now)) return;
    std::vector<std::shared_ptr<ExtraApp>> extras;
    std::vector<std::string> previous;
    std::vector<OpenedApp> opened;
    {
      std::shared_lock lock(s.mu_);
      extras = s.extras_;
      previous = s.previous_;
      opened = s.opened_;
    }
    for (const auto& e : extras) {
      if (!base::IsDir(e->path)) {
        s.SetExtras(previous, opened);
        return;
      }
    }
  }

  static std::string freeName(const Service& s, const std::string& want, const std::string& folder,
                              std::set<std::string>& taken) {
    auto inRoot = [&](const std::string& name) { return s.root_->Lstat(name).has_value(); };
    std::string chosen;
    if (!want.empty() && !taken.contains(fold(want)) && !inRoot(want)) {
      chosen = want;
    } else {
      std::string name = lastElem(folder);
      std::string parent = lastElem(base::DirName(folder));
      while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
      if (!parent.empty() && parent.back() == ':') parent.pop_back();
      chosen = base::Format("%s (%s)", name, parent);
      for (int n = 2; taken.contains(fold(chosen)) || inRoot(chosen); ++n) {
        chosen = base::Format("%s (%s %d)", name, parent, n);
      }
    }
    taken.insert(fold(chosen));
    return chosen;
  }

  static base::Status removeExtraApp(Service& s, const std::string& path, bool recursive) {
    std::shared_ptr<ExtraApp> app;
    {
      std::shared_lock lock(s.mu_);
      auto it = std::find_if(s.extras_.begin(), s.extras_.end(), [&](const auto& e) { return e->path == path; });
      if (it == s.extras_.end()) return base::Fail(base::Errorf("%w: %s", ErrNotFound(), path));
      if ((*it)->kind == "opened") {
        return base::Fail(
            base::Errorf("%w: a folder opened from elsewhere is only taken off the list, never deleted", ErrInvalid()));
      }
      app = *it;
    }
    // The folder goes through its own handle, so a link or another folder
    // put in its place meanwhile is never what is removed. It leaves the
    // mounts only once it is gone: a refused removal keeps it in view.
    auto st = app->root->RemoveSelf(recursive);
    if (!st && (recursive || errnoOf(st.error()) != ENOENT)) {
      if (recursive) return base::Fail(mapErr(st.error()));
      return base::Fail(
          base::Errorf("%w: %s is a non-empty directory (pass recursive)", ErrInvalid(), lastElem(path)));
    }
    {
      std::unique_lock lock(s.mu_);
      std::erase(s.extras_, app);
    }
    app->close();
    return base::Ok();
  }
};

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> Reader::Read(std::span<char> buf) {
  if (fd_ < 0) return base::Fail(base::PathError("read", "file", EBADF));
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), want);
    if (n >= 0) {
      remaining_ -= static_cast<uint64_t>(n);
      if (n == 0) remaining_ = 0;  // the file became shorter: its end is the end
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return base::Fail(base::PathError("read", "file", errno));
  }
}

base::Status Reader::Close() {
  if (fd_ < 0) return base::Fail(base::PathError("close", "file", EINVAL));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(base::PathError("close", "file", errno));
  return base::Ok();
}

Service::Service(std::shared_ptr<DirHandle> root, std::string rootPath, Options opts)
    : opts_(opts), root_(std::move(root)), rootPath_(std::move(rootPath)) {}

Service::~Service() = default;

base::Result<std::shared_ptr<Service>> Service::New(const std::string& folder, Options opts) {
  // An empty folder would otherwise serve wherever the process happens to run.
  if (folder.empty()) return base::Fail(base::Errorf("open files root %s: %w", folder, base::ErrnoError(ENOENT)));
  std::string abs = folder;
  if (!abs.starts_with('/')) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return base::Fail(base::Errorf("open files root %s: %w", folder, base::ErrnoError(errno)));
    abs = std::string(cwd) + "/" + abs;
  }
  abs = safepath::Clean(abs);
  auto h = DirHandle::Open(abs, resolverOf(opts));
  if (!h) return base::Fail(base::Errorf("open files root %s: %w", abs, h.error()));
  return std::shared_ptr<Service>(new Service(std::move(*h), abs, opts));
}

void Service::Close() {
  std::vector<std::shared_ptr<ExtraApp>> old;
  {
    std::unique_lock lock(mu_);
    old.swap(extras_);
  }
  for (const auto& e : old) e->close();
  root_->Close();
}

base::Result<v1::FilesListResult> Service::List(std::string_view path) {
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  auto entries = t->dir->ReadDir(t->rel);
  if (!entries) return base::Fail(mapErr(entries.error()));
  v1::FilesListResult out;
  std::vector<v1::FileEntry> list;
  for (const DirEntry& e : *entries) {
    // A name that the listing's strings cannot carry is left out.
    if (validName(e.name)) list.push_back(entryFromInfo(e.name, e.info));
  }
  if (*rel == ".") {
    for (const Mount& m : Mounts()) {
      struct stat st {};
      if (validName(m.Name) && ::stat(m.Path.c_str(), &st) == 0) list.push_back(entryFromInfo(m.Name, st));
    }
  }
  std::sort(list.begin(), list.end(), [](const v1::FileEntry& a, const v1::FileEntry& b) {
    if (a.is_dir() != b.is_dir()) return a.is_dir();
    return a.name() < b.name();
  });
  out.set_path(*rel == "." ? "/" : "/" + *rel);
  for (auto& e : list) *out.add_entries() = std::move(e);
  return out;
}

base::Result<v1::FilesStatResult> Service::Stat(std::string_view path) {
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  auto st = t->dir->Stat(t->rel);
  if (!st) return base::Fail(mapErr(st.error()));
  v1::FilesStatResult out;
  *out.mutable_entry() = entryFromInfo(*rel == "." ? "/" : lastElem(*rel), *st);
  return out;
}

base::Result<OpenResult> Service::Open(std::string_view path, uint64_t offset, uint64_t length) {
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  // Without O_NONBLOCK a named pipe would hold the open until a writer came.
  auto opened = t->dir->OpenFile(t->rel, O_RDONLY | O_NONBLOCK);
  if (!opened) return base::Fail(mapErr(opened.error()));
  const int fd = *opened;
  auto fail = [fd](base::Error e) {
    ::close(fd);
    return base::Fail(std::move(e));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(mapErr(base::PathError("stat", t->rel, errno)));
  if (S_ISDIR(st.st_mode)) return fail(base::Errorf("files: %s is a directory", path));
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Only a regular file has a size to read; anything else reads as empty.
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  uint64_t start = std::min(offset, size);
  if (start != 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    return fail(base::PathError("seek", t->rel, errno));
  }
  uint64_t remaining = size - start;
  uint64_t count = (length == 0 || length >= remaining) ? remaining : length;
  return OpenResult{std::make_unique<Reader>(fd, count), count};
}

base::Status Service::Mkdir(std::string_view path) {
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  if (t->rel == ".") return base::Ok();
  std::string sofar;
  for (const std::string& e : base::Split(t->rel, '/')) {
    if (e.empty() || e == ".") continue;
    sofar += (sofar.empty() ? "" : "/") + e;
    auto st = t->dir->Mkdir(sofar, 0755);
    if (st) continue;
    if (errnoOf(st.error()) != EEXIST) return base::Fail(mapErr(st.error()));
    // Something already there must be a folder (or a link to one inside);
    // a file in the way is no success.
    auto info = t->dir->Stat(sofar);
    if (!info) return base::Fail(mapErr(info.error()));
    if (!S_ISDIR(info->st_mode)) return base::Fail(base::Errorf("%w: %s", ErrExists(), path));
  }
  return base::Ok();
}

base::Status Service::Write(std::string_view path, std::string_view content, bool overwrite) {
  if (content.size() > kMaxWriteBytes) {
    return base::Fail(base::Errorf("files: write of %d bytes exceeds %d limit", content.size(), kMaxWriteBytes));
  }
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  std::string parent = base::DirName(*rel);
  if (parent != ".") {
    if (auto st = Mkdir("/" + parent); !st) return st;
  }
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  auto st = t->dir->WriteFile(t->rel, content, overwrite, 0644);
  if (st) return base::Ok();
  if (errnoOf(st.error()) == EEXIST) return base::Fail(base::Errorf("%w: %s", ErrExists(), path));
  return base::Fail(mapErr(st.error()));
}

base::Status Service::Remove(std::string_view path, bool recursive) {
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  if (*rel == ".") return base::Fail(base::Errorf("%w: refusing to remove the files root", ErrInvalid()));
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  if (t->rel == "." && t->app) return ServiceImpl::removeExtraApp(*this, t->app->path, recursive);
  if (recursive) {
    if (auto st = t->dir->RemoveAll(t->rel); !st) return base::Fail(mapErr(st.error()));
    return base::Ok();
  }
  auto st = t->dir->Remove(t->rel);
  if (st || errnoOf(st.error()) == ENOENT) return base::Ok();
  if (auto info = t->dir->Lstat(t->rel); info && S_ISDIR(info->st_mode)) {
    return base::Fail(base::Errorf("%w: %s is a non-empty directory (pass recursive)", ErrInvalid(), path));
  }
  return base::Fail(mapErr(st.error()));
}

base::Result<std::string> Service::Abs(std::string_view path) {
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel) return base::Fail(rel.error());
  auto t = ServiceImpl::target(*this, *rel);
  if (!t) return base::Fail(t.error());
  return joinPath(t->folder, t->rel);
}

base::Result<std::string> Service::Locate(std::string_view path) {
  auto abs = Abs(path);
  if (!abs) return abs;
  auto rel = ServiceImpl::resolve(*this, path);
  if (!rel || *rel == "." || base::IsDir(*abs)) return abs;
  std::vector<std::string> previous;
  {
    std::shared_lock lock(mu_);
    previous = previous_;
  }
  for (const std::string& p : previous) {
    std::string cand = joinPath(p, *rel);
    if (base::IsDir(cand)) return cand;
  }
  return abs;
}

std::optional<std::string> Service::Rel(std::string_view abs) {
  if (auto r = safepath::RelInside(rootPath_, abs)) return *r == "." ? std::string("/") : "/" + *r;
  std::vector<Mount> mounts = Mounts();
  for (const Mount& m : mounts) {
    if (!m.App->wt) continue;
    if (auto r = safepath::RelUnder(m.App->wtPath, abs); r && *r != ".") {
      return "/.quenlor/worktrees/" + m.Name + "/" + *r;
    }
  }
  for (const Mount& m : mounts) {
    if (auto r = safepath::RelUnder(m.Path, abs)) return *r == "." ? "/" + m.Name : "/" + m.Name + "/" + *r;
  }
  if (char* real = ::realpath(rootPath_.c_str(), nullptr)) {
    std::string r(real);
    std::free(real);
    if (r != rootPath_) {
      if (auto in = safepath::RelInside(r, abs)) return *in == "." ? std::string("/") : "/" + *in;
    }
  }
  return std::nullopt;
}

void Service::SetExtras(const std::vector<std::string>& previous, const std::vector<OpenedApp>& opened) {
  std::vector<std::string> prev;
  for (const std::string& p : previous) {
    if (!p.starts_with('/')) continue;
    std::string c = safepath::Clean(p);
    if (c != rootPath_) prev.push_back(std::move(c));
  }
  std::vector<OpenedApp> kept;
  for (const OpenedApp& o : opened) {
    if (o.Path.empty() || !o.Path.starts_with('/')) continue;
    OpenedApp c = o;
    c.Path = safepath::Clean(o.Path);
    kept.push_back(std::move(c));
  }

  std::vector<std::shared_ptr<ExtraApp>> built;
  std::set<std::string> seen;
  auto add = [&](const std::string& kind, const std::string& name, const std::string& path) {
    if (seen.contains(path)) return;
    // The root itself, and a folder that holds it ("/" included), are never mounts.
    if (safepath::RelInside(path, rootPath_)) return;
    auto h = DirHandle::Open(path, resolverOf(opts_));
    if (!h) return;
    auto e = std::make_shared<ExtraApp>();
    e->kind = kind;
    e->name = name;
    e->root = std::move(*h);
    e->path = path;
    if (kind == "earlier") {
      std::string wt = base::JoinPath(base::JoinPath(base::JoinPath(base::DirName(path), ".quenlor"), "worktrees"),
                                      lastElem(path));
      if (base::IsDir(wt)) {
        if (auto w = DirHandle::Open(wt, resolverOf(opts_))) {
          e->wt = std::move(*w);
          e->wtPath = wt;
        }
      }
    }
    seen.insert(path);
    built.push_back(std::move(e));
  };
  for (const OpenedApp& o : kept) {
    if (base::IsDir(o.Path)) add(o.Moved ? "moved" : "opened", o.Name, o.Path);
  }
  for (const std::string& p : prev) {
    DIR* d = ::opendir(p.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.starts_with('.')) names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::string full = base::JoinPath(p, n);
      if (base::IsDir(full) && IsQuenlorApp(full)) add("earlier", "", full);
    }
  }

  std::vector<std::shared_ptr<ExtraApp>> old;
  {
    std::unique_lock lock(mu_);
    previous_ = std::move(prev);
    opened_ = std::move(kept);
    old.swap(extras_);
    extras_ = std::move(built);
  }
  for (const auto& e : old) e->close();
}

void Service::SetPrevious(const std::vector<std::string>& previous) { SetExtras(previous, Opened()); }

void Service::SetOpened(const std::vector<OpenedApp>& opened) {
  std::vector<std::string> previous;
  {
    std::shared_lock lock(mu_);
    previous = previous_;
  }
  SetExtras(previous, opened);
}

std::vector<OpenedApp> Service::Opened() {
  std::shared_lock lock(mu_);
  return opened_;
}

std::vector<Mount> Service::Mounts() {
  ServiceImpl::dropMoved(*this);
  std::vector<std::shared_ptr<ExtraApp>> extras;
  {
    std::shared_lock lock(mu_);
    extras = extras_;
  }
  std::vector<Mount> out;
  std::set<std::string> taken;
  for (const auto& e : extras) {
    std::string want = e->name.empty() ? lastElem(e->path) : e->name;
    std::string name = ServiceImpl::freeName(*this, want, e->path, taken);
    out.push_back(Mount{std::move(name), e->path, e->kind, e});
  }
  return out;
}

std::string Service::NameFor(std::string_view folder) {
  std::set<std::string> taken;
  for (const Mount& m : Mounts()) taken.insert(fold(m.Name));
  std::string f = safepath::Clean(folder);
  return ServiceImpl::freeName(*this, lastElem(f), f, taken);
}

void Service::Release(std::string_view folder) {
  std::string f = safepath::Clean(folder);
  std::vector<std::shared_ptr<ExtraApp>> dropped;
  {
    std::unique_lock lock(mu_);
    auto it = std::stable_partition(extras_.begin(), extras_.end(), [&](const auto& e) { return e->path != f; });
    dropped.assign(it, extras_.end());
    extras_.erase(it, extras_.end());
  }
  for (const auto& e : dropped) e->close();
}

void Service::ResetMoveCheck() { checked_ = 0; }

bool IsQuenlorApp(const std::string& folder) {
  struct stat st {};
  if (::stat(base::JoinPath(folder, "quenlor.json").c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  return base::IsDir(base::JoinPath(folder, ".quenlor"));
}

}  // namespace quenlor::files
