// Tree walks that never follow a link: sizes, the untouched test, the git
// repository test and the newest time; and the small file helpers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "agent/internal/cleanup/internal.h"
#include "pkg/base/fd.h"
#include "pkg/base/strings.h"

namespace quenlor::cleanup {

int64_t UnixMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Clock::time_point MTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string EnvVar(const Env& env, const std::string& name) {
  if (env.Getenv) return env.Getenv(name);
  return base::Getenv(name.c_str());
}

Clock::time_point Now(const Env& env) { return env.Now ? env.Now() : Clock::now(); }

bool Unused(const Env& env, int64_t lastUsedMs) {
  return lastUsedMs > 0 && lastUsedMs < UnixMs(Now(env) - std::chrono::days(7));
}

std::string Join(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (base.empty() || base.back() != '/') base += '/';
    base += p;
  }
  return base;
}

Deadline BudgetFromNow(std::chrono::nanoseconds budget) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);
}

std::optional<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

std::optional<struct stat> LinkStat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

namespace {

/// A depth-first walk below an open folder. visit is called for every entry
/// with its status (fstatat without following links) and its depth (1 for
/// the folder's own entries); it answers false to stop the whole walk, and
/// enter tells whether a folder is walked into.
struct Walker {
  std::function<bool(const struct stat&, int depth, std::string_view name)> visit;
  std::function<bool(int depth)> enter = [](int) { return true; };
  bool stopped = false;

  void walk(int dirfd, int depth) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
      ::close(dirfd);
      return;
    }
    while (!stopped) {
      struct dirent* e = ::readdir(d);
      if (!e) break;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!visit(st, depth, n)) {
        stopped = true;
        break;
      }
      if (S_ISDIR(st.st_mode) && enter(depth)) {
        int sub = ::openat(::dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, depth + 1);
      }
    }
    ::closedir(d);
  }

  /// Walks path itself (depth 0) and, when it is a folder, everything below.
  void run(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!visit(st, 0, base::PathBase(path))) {
      stopped = true;
      return;
    }
    if (!S_ISDIR(st.st_mode) || !enter(0)) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) walk(fd, 1);
  }
};

}  // namespace

Size SizeOf(const base::Stop& ctx, const std::string& path, Deadline deadline) {
  Size s;
  Walker w;
  w.visit = [&](const struct stat& st, int, std::string_view) {
    if (ctx.Raised() || Clock::now() > deadline) {
      s.partial = true;
      return false;
    }
    if (S_ISREG(st.st_mode)) s.bytes += static_cast<uint64_t>(st.st_size);
    return true;
  };
  w.run(path);
  return s;
}

bool UntouchedSince(const base::Stop& ctx, const std::string& path, Clock::time_point cutoff, Deadline deadline) {
  bool untouched = true;
  Walker w;
  w.visit = [&](const struct stat& st, int, std::string_view) {
    if (ctx.Raised() || Clock::now() > deadline || MTime(st) > cutoff) {
      untouched = false;
      return false;
    }
    return true;
  };
  w.run(path);
  return untouched;
}

bool HoldsGitRepo(const std::string& path, int depth) {
  bool found = false;
  Walker w;
  w.visit = [&](const struct stat&, int d, std::string_view name) {
    if (d <= depth && name == ".git") {
      found = true;
      return false;
    }
    return true;
  };
  w.enter = [depth](int d) { return d < depth; };
  w.run(path);
  return found;
}

Clock::time_point NewestIn(const std::string& path) {
  Clock::time_point newest{};
  Walker w;
  w.visit = [&](const struct stat& st, int, std::string_view) {
    newest = std::max(newest, MTime(st));
    return true;
  };
  w.run(path);
  return newest;
}

}  // namespace quenlor::cleanup
