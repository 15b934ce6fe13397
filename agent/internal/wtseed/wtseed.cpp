#include "agent/internal/wtseed/wtseed.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::wtseed {
namespace fs = std::filesystem;

const base::Error errUnsupported =
    base::Error("copy-on-write clones not supported here").WithKind("wtseed.unsupported");
bool IsUnsupported(const base::Error& err) { return err.Is(errUnsupported.kind()); }

namespace {

constexpr std::string_view kInsideProject = "the worktree can't be the project or inside its files";
constexpr std::string_view kHoldsProject = "the worktree can't hold the project";
constexpr std::string_view kNotInMain = "not in the main checkout";
constexpr std::string_view kBeingWritten = "being written right now";

/// One sharing pass at a time.
std::mutex mu;

/// A sharing pass ended by the caller's stop.
const base::Error errStopped = base::Error("stopped").WithKind("wtseed.stopped");

using base::Fd;

/// The kernel's answers to a clone that mean "this file system cannot clone".
bool NoClone(int err) { return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS || err == EINVAL || err == EXDEV; }
/// The kernel's answers to a sharing request that mean "this file system cannot share".
bool NoShare(int err) { return err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS; }

bool IsSkipName(std::string_view name) {
  return std::find(skipNames.begin(), skipNames.end(), name) != skipNames.end();
}

/// Whether one of the "/"-separated parts of the path is in skipNames.
bool skipPath(std::string_view rel) {
  for (const auto& part : base::Split(rel, '/')) {
    if (IsSkipName(part)) return true;
  }
  return false;
}

std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  return safepath::Clean(a.string());
}

bool LstatOk(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

/// Whether the folder or one of its direct entries changed within the
/// quiet span; a folder that cannot be listed counts as being written.
bool recentlyWritten(const std::string& dir) {
  const auto cutoff = std::chrono::system_clock::now() - kWriteQuiet;
  auto after = [&](const struct stat& st) {
    const auto t = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return t > cutoff;
  };
  struct stat st;
  if (!LstatOk(dir, st) || after(st)) return true;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est;
    if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (after(est)) return true;
  }
  return false;
}

/// Why a candidate folder pair is not shared; empty when it is.
std::string shareSkipReason(const std::string& proj, const std::string& wt) {
  if (!base::IsRealDir(proj)) return std::string(kNotInMain);
  for (std::string_view marker : skipMarkers) {
    struct stat st;
    if (LstatOk(proj + "/" + std::string(marker), st) || LstatOk(wt + "/" + std::string(marker), st)) {
      return "holds " + std::string(marker) + " (tied to its location)";
    }
  }
  // Sharing walks the worktree's folder: a link there could lead the walk
  // anywhere.
  if (!base::IsRealDir(wt)) return "not a folder in the worktree";
  if (recentlyWritten(wt) || recentlyWritten(proj)) return std::string(kBeingWritten);
  return {};
}

struct Totals {
  uint64_t files = 0, bytes = 0;
};

/// Shares the worktree folder's large files with the project folder's
/// files of the same relative path, size, permission bits and content.
base::Status shareTree(const std::string& proj, const std::string& wt, Totals& t, const base::Stop* stop,
                       const FileOps& ops) {
  struct stat ps, ws;
  if (!LstatOk(proj, ps) || !LstatOk(wt, ws)) return base::Fail("the folder went away");
  if (ps.st_dev != ws.st_dev) return base::Fail("the worktree and the main checkout are on different volumes");
  std::error_code ec;
  fs::recursive_directory_iterator it(wt, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return base::Fail(base::PathError("open", wt, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (stop && stop->Raised()) return base::Fail(errStopped);
    if (ec) {
      // An entry the walk cannot read is passed over.
      ec.clear();
      continue;
    }
    std::error_code sec;
    const fs::file_status status = it->symlink_status(sec);
    if (sec) continue;
    if (status.type() == fs::file_type::directory) {
      if (IsSkipName(it->path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (status.type() != fs::file_type::regular) continue;
    const std::string wfile = it->path().string();
    struct stat wst;
    if (!LstatOk(wfile, wst) || !S_ISREG(wst.st_mode) || static_cast<uint64_t>(wst.st_size) < kMinShareBytes) continue;
    const std::string rel = it->path().lexically_relative(wt).string();
    const std::string pfile = proj + "/" + rel;
    struct stat pst;
    if (!LstatOk(pfile, pst) || !S_ISREG(pst.st_mode)) continue;
    if (pst.st_size != wst.st_size || (pst.st_mode & 07777) != (wst.st_mode & 07777)) continue;
    // Already one file (a hard link): nothing to share.
    if (pst.st_ino == wst.st_ino && pst.st_dev == wst.st_dev) continue;
    auto shared = ops.share(pfile, wfile);
    if (!shared) {
      if (IsUnsupported(shared.error())) return base::Fail(shared.error());
      continue;
    }
    if (*shared) {
      ++t.files;
      t.bytes += static_cast<uint64_t>(wst.st_size);
    }
  }
  return base::Ok();
}

/// Makes a temporary file in dir for the clone probe; its path, or empty.
std::string ProbeFile(const std::string& dir, std::string_view content) {
  std::string tmpl = dir + "/.quenlor-clone-probe-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return {};
  const bool ok = base::WriteFull(fd, content);
  ::close(fd);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return {};
  }
  return tmpl;
}

/// Whether clones can be made between the project and the worktree.
base::Status CanClone(const std::string& project, const std::string& worktree, const FileOps& ops) {
  struct stat ps, ws;
  if (::stat(project.c_str(), &ps) != 0) return base::Fail(base::PathError("stat", project, errno));
  if (::stat(worktree.c_str(), &ws) != 0) return base::Fail(base::PathError("stat", worktree, errno));
  // A clone never crosses volumes.
  if (ps.st_dev != ws.st_dev) return base::Fail(errUnsupported);
  const std::string src = ProbeFile(worktree, "probe");
  if (src.empty()) return base::Fail(base::PathError("create", worktree + "/.quenlor-clone-probe", errno));
  std::string dst = src + ".clone";
  auto st = ops.clone(src, dst);
  ::unlink(dst.c_str());
  ::unlink(src.c_str());
  return st;
}

/// Clones the tree at src into the new folder dst (made here): folders
/// with their modes, regular files by clones, links as links; other kinds
/// and skipNames folders are left out.
base::Status CloneTree(const std::string& src, const std::string& dst, const FileOps& ops) {
  struct stat st;
  if (!LstatOk(src, st)) return base::Fail(base::PathError("lstat", src, errno));
  if (::mkdir(dst.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", dst, errno));
  DIR* d = ::opendir(src.c_str());
  if (!d) return base::Fail(base::PathError("open", src, errno));
  {
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string from = src + "/" + name, to = dst + "/" + name;
      struct stat est;
      if (!LstatOk(from, est)) continue;
      if (S_ISDIR(est.st_mode)) {
        if (IsSkipName(name)) continue;
        if (auto r = CloneTree(from, to, ops); !r) return r;
      } else if (S_ISREG(est.st_mode)) {
        if (auto r = ops.clone(from, to); !r) return r;
        const struct timespec times[2] = {est.st_atim, est.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
      } else if (S_ISLNK(est.st_mode)) {
        std::string target(static_cast<size_t>(est.st_size > 0 ? est.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return base::Fail(base::PathError("readlink", from, errno));
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), to.c_str()) != 0) return base::Fail(base::PathError("symlink", to, errno));
      }
    }
  }
  ::chmod(dst.c_str(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return base::Ok();
}

}  // namespace

// ---- files ----

base::Status cloneFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return base::Fail(base::PathError("open", src, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return base::Fail(base::PathError("stat", src, errno));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return base::Fail(base::PathError("create", dst, errno));
  if (::ioctl(out.get(), FICLONE, in.get()) != 0) {
    const int err = errno;
    ::unlink(dst.c_str());
    if (NoClone(err)) return base::Fail(errUnsupported);
    return base::Fail(base::PathError("clone", dst, err));
  }
  // Set bits the umask took away, and the set-id bits, as the source has them.
  ::fchmod(out.get(), st.st_mode & 07777);
  return base::Ok();
}

base::Result<bool> shareFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return base::Fail(base::PathError("open", src, errno));
  // The kernel lets the owner of the file share into it without opening it
  // for writing, so nothing could write to it through us.
  Fd out(::open(dst.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (out.get() < 0) return base::Fail(base::PathError("open", dst, errno));
  struct stat ss, ds;
  if (::fstat(in.get(), &ss) != 0 || ::fstat(out.get(), &ds) != 0) return base::Fail(base::PathError("stat", dst, errno));
  if (!S_ISREG(ss.st_mode) || !S_ISREG(ds.st_mode) || ss.st_size != ds.st_size) return false;
  const uint64_t size = static_cast<uint64_t>(ss.st_size);
  // The kernels cap one request (16 MiB on btrfs); longer files go in steps.
  constexpr uint64_t kStep = 16u << 20;
  std::vector<unsigned char> buf(sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info));
  auto* range = reinterpret_cast<file_dedupe_range*>(buf.data());
  for (uint64_t off = 0; off < size;) {
    std::fill(buf.begin(), buf.end(), 0);
    range->src_offset = off;
    range->src_length = std::min(kStep, size - off);
    range->dest_count = 1;
    range->info[0].dest_fd = out.get();
    range->info[0].dest_offset = off;
    if (::ioctl(in.get(), FIDEDUPERANGE, range) != 0) {
      const int err = errno;
      if (NoShare(err)) return base::Fail(errUnsupported);
      return base::Fail(base::PathError("share", dst, err));
    }
    const int32_t status = range->info[0].status;
    if (status == FILE_DEDUPE_RANGE_DIFFERS) return false;
    if (status < 0) {
      if (NoShare(-status)) return base::Fail(errUnsupported);
      return base::Fail(base::PathError("share", dst, -status));
    }
    if (range->info[0].bytes_deduped == 0) return false;
    off += range->info[0].bytes_deduped;
  }
  return true;
}

// ---- folders ----

base::Result<std::vector<std::string>> Candidates(const std::string& checkout) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "--no-empty-directory", "-z"};
  cmd.dir = checkout;
  auto out = base::RunCapture(cmd, std::chrono::nanoseconds::zero());
  if (!out) return base::Fail(out.error().Wrap("git ls-files"));
  if (!out->status.ok()) {
    std::string why(base::TrimSpace(out->err));
    if (why.empty()) why = out->status.ToString();
    return base::Fail("git ls-files: " + why);
  }
  std::vector<std::string> dirs;
  for (auto& entry : base::Split(out->out, '\0')) {
    if (entry.empty() || entry.back() != '/') continue;
    entry.pop_back();
    if (entry.empty() || skipPath(entry)) continue;
    dirs.push_back(std::move(entry));
  }
  return dirs;
}

SeedResult Seed(const std::string& project_in, const std::string& worktree_in, const FileOps& ops) {
  SeedResult r;
  const std::string project = Absolute(project_in), worktree = Absolute(worktree_in);
  const auto rel = safepath::Rel(project, worktree);
  if (!rel || *rel == ".") {
    r.status = base::Fail(std::string(kInsideProject));
    return r;
  }
  if (auto inside = safepath::RelInside(project, worktree)) {
    const std::string first = base::Split(*inside, '/').front();
    if (!IsSkipName(first)) {
      r.status = base::Fail(std::string(kInsideProject));
      return r;
    }
  }
  // A worktree that holds the project would have the main checkout's own
  // files among the worktree's.
  if (safepath::RelInside(worktree, project)) {
    r.status = base::Fail(std::string(kHoldsProject));
    return r;
  }
  if (auto can = CanClone(project, worktree, ops); !can) {
    r.status = can;
    return r;
  }
  auto candidates = Candidates(project);
  if (!candidates) {
    r.status = base::Fail(candidates.error());
    return r;
  }
  for (const auto& c : *candidates) {
    const std::string src = project + "/" + c, dst = worktree + "/" + c;
    struct stat st;
    if (LstatOk(dst, st)) {
      r.skipped[c] = "already in the worktree";
      continue;
    }
    if (!base::IsRealDir(fs::path(dst).parent_path().string())) {
      r.skipped[c] = "its parent folder is not in the worktree";
      continue;
    }
    std::string why;
    for (std::string_view marker : skipMarkers) {
      if (LstatOk(src + "/" + std::string(marker), st)) {
        why = "holds " + std::string(marker) + " (tied to its location)";
        break;
      }
    }
    if (why.empty() && recentlyWritten(src)) why = std::string(kBeingWritten);
    if (!why.empty()) {
      r.skipped[c] = why;
      continue;
    }
    // Built under a name of its own and renamed into place, so that the
    // worktree never shows a half-cloned folder.
    std::string tmp = dst + ".seeding-XXXXXX";
    if (!::mkdtemp(tmp.data())) {
      r.skipped[c] = base::PathError("mkdir", tmp, errno).message();
      continue;
    }
    ::rmdir(tmp.c_str());
    auto cloned = CloneTree(src, tmp, ops);
    if (!cloned) {
      base::RemoveTree(tmp);
      if (IsUnsupported(cloned.error())) {
        r.status = cloned;
        return r;
      }
      r.skipped[c] = cloned.error().message();
      continue;
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
      base::RemoveTree(tmp);
      r.skipped[c] = "already in the worktree";
      continue;
    }
    r.cloned.push_back(c);
  }
  return r;
}

void SeedAsync(const std::string& project, const std::string& worktree, const base::Logger& log,
               std::function<void()> then) {
  std::thread([project, worktree, log, then = std::move(then)] {
    base::SetThreadName("wtseed.seed");
    const auto t0 = std::chrono::steady_clock::now();
    const SeedResult r = Seed(project, worktree);
    if (!r.status) {
      if (IsUnsupported(r.status.error())) {
        log.Debug("worktree seed: no copy-on-write here", {{"worktree", worktree}});
      } else {
        log.Warn("worktree seed failed", {{"worktree", worktree}, {"err", r.status.error()}});
      }
    } else {
      const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      log.Info("worktree seeded", {{"worktree", worktree},
                                   {"cloned", base::ListText(r.cloned)},
                                   {"skipped", r.skipped.size()},
                                   {"took", took}});
    }
    if (then) then();
  }).detach();
}

namespace {

ShareResult ShareUntil(const std::string& project_in, const std::string& worktree_in, const base::Stop* stop,
                       const FileOps& ops) {
  ShareResult r;
  SeedResult seeded = Seed(project_in, worktree_in, ops);
  if (!seeded.status) {
    r.status = seeded.status;
    return r;
  }
  r.seeded = std::move(seeded.cloned);
  r.skipped = std::move(seeded.skipped);
  const std::string project = Absolute(project_in), worktree = Absolute(worktree_in);
  auto candidates = Candidates(worktree);
  if (!candidates) {
    r.status = base::Fail(candidates.error());
    return r;
  }
  std::lock_guard lock(mu);
  Totals t;
  for (const auto& c : *candidates) {
    if (std::find(r.seeded.begin(), r.seeded.end(), c) != r.seeded.end()) continue;
    const std::string proj = project + "/" + c, wt = worktree + "/" + c;
    if (std::string why = shareSkipReason(proj, wt); !why.empty()) {
      r.skipped[c] = why;
      continue;
    }
    // The sharing pass's verdict on a folder replaces what seeding said of it.
    r.skipped.erase(c);
    auto st = shareTree(proj, wt, t, stop, ops);
    if (!st) {
      if (IsUnsupported(st.error()) || st.error().Is(errStopped.kind())) {
        r.shared_files = t.files;
        r.shared_bytes = t.bytes;
        r.status = st;
        return r;
      }
      r.skipped[c] = st.error().message();
    }
  }
  r.shared_files = t.files;
  r.shared_bytes = t.bytes;
  return r;
}

}  // namespace

ShareResult Share(const std::string& project, const std::string& worktree, const FileOps& ops) {
  return ShareUntil(project, worktree, nullptr, ops);
}

std::map<std::string, std::string> Worktrees(const std::string& root) {
  std::map<std::string, std::string> out;
  auto folders = [](const std::string& dir) {
    std::vector<std::string> v;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() == fs::file_type::directory) v.push_back(it->path().string());
    }
    return v;
  };
  auto hasGit = [](const std::string& dir) {
    struct stat st;
    return LstatOk(dir + "/.git", st);
  };
  auto add = [&](const std::string& wt) {
    base::Command cmd;
    cmd.program = "git";
    cmd.args = {"rev-parse", "--path-format=absolute", "--git-common-dir"};
    cmd.dir = wt;
    auto got = base::RunCapture(cmd, std::chrono::nanoseconds::zero());
    if (!got || !got->status.ok()) return;
    fs::path common = fs::path(std::string(base::TrimSpace(got->out))).lexically_normal();
    if (!common.has_filename()) common = common.parent_path();
    if (common.filename() != ".git") return;
    out[wt] = common.parent_path().string();
  };
  for (const auto& d : folders(root + "/.quenlor/worktrees")) {
    if (hasGit(d)) {
      add(d);
      continue;
    }
    for (const auto& inner : folders(d)) {
      if (hasGit(inner)) add(inner);
    }
  }
  return out;
}

void MigrateExisting(const std::string& root, const std::string& marker, const base::Logger& log,
                     const base::Stop* stop, const FileOps& ops) {
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t files = 0, bytes = 0;
  for (const auto& [wt, main] : Worktrees(root)) {
    if (stop && stop->Raised()) return;
    if (Absolute(wt) == Absolute(main)) continue;
    ShareResult r = ShareUntil(main, wt, stop, ops);
    files += r.shared_files;
    bytes += r.shared_bytes;
    if (!r.status && r.status.error().Is(errStopped.kind())) return;
    if (!r.status) {
      if (IsUnsupported(r.status.error())) {
        log.Debug("worktree migrate: no copy-on-write here");
        break;
      }
      log.Warn("worktree migrate failed", {{"worktree", wt}, {"err", r.status.error()}});
      continue;
    }
    if (r.shared_files > 0 || !r.seeded.empty()) {
      log.Info("worktree migrated", {{"worktree", wt},
                                     {"seeded", base::ListText(r.seeded)},
                                     {"shared_files", r.shared_files},
                                     {"shared_mb", r.shared_bytes / (1u << 20)}});
    }
  }
  const auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  log.Info("worktree migration done", {{"shared_files", files}, {"shared_mb", bytes / (1u << 20)}, {"took", took}});
  const std::string done = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kLocal);
  (void)base::WriteFileAtomic(marker, done + "\n", 0600);
}

}  // namespace quenlor::wtseed
