#include "agent/internal/inuse/inuse.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::inuse {
namespace {

// Errors that mean the process (or one of its descriptors) went away while we
// looked; anything else means we could not see what it holds.
bool Vanished(int err) { return err == ENOENT || err == ESRCH; }

enum class Read { kOk, kGone, kDenied };

Read ReadLink(const std::string& path, std::string& out) {
  char buf[PATH_MAX + 32];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Vanished(errno) ? Read::kGone : Read::kDenied;
  out.assign(buf, static_cast<size_t>(n));
  return Read::kOk;
}

Read ReadFile(const std::string& path, std::string& out) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Vanished(errno) ? Read::kGone : Read::kDenied;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Vanished(errno) ? Read::kGone : Read::kDenied;
    }
    if (n == 0) return Read::kOk;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The kernel marks a name whose file was deleted; the name is still where the
// process found it.
std::string_view StripDeleted(std::string_view p) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.ends_with(kDeleted)) p.remove_suffix(kDeleted.size());
  return p;
}

// True when one of the Uid line's ids (real, effective) is ours.
std::optional<bool> Ours(std::string_view status, uid_t me) {
  size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  for (int i = 0; i < 2; ++i) {
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \t");
    std::string id(rest.substr(0, e));
    char* end = nullptr;
    unsigned long v = std::strtoul(id.c_str(), &end, 10);
    if (end == id.c_str() || *end != '\0') return std::nullopt;
    if (static_cast<uid_t>(v) == me) return true;
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  return false;
}

struct Target {
  std::string folder;              // cleaned, as asked
  std::vector<std::string> forms;  // cleaned and with links resolved
};

std::vector<Target> Targets(const std::vector<std::string>& folders) {
  std::vector<Target> out;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    Target t;
    t.folder = safepath::Clean(f);
    t.forms.push_back(t.folder);
    char buf[PATH_MAX];
    if (realpath(t.folder.c_str(), buf) != nullptr && t.folder != buf) t.forms.emplace_back(buf);
    out.push_back(std::move(t));
  }
  return out;
}

bool Inside(std::string_view form, std::string_view path) {
  if (!path.starts_with(form)) return false;
  if (path.size() == form.size()) return true;
  return form == "/" || path[form.size()] == '/';
}

void Match(const std::vector<Target>& targets, pid_t pid, std::string_view held, std::vector<Holder>& out) {
  held = StripDeleted(held);
  if (held.empty() || held[0] != '/') return;  // sockets, pipes, anonymous inodes
  for (const auto& t : targets) {
    for (const auto& form : t.forms) {
      if (Inside(form, held)) {
        out.push_back(Holder{pid, t.folder, std::string(held)});
        break;
      }
    }
  }
}

// What a process of ours makes of the entry that could not be read: the
// process is left out of the check, and the record says which it was.
void Skipped(const base::Logger& log, const std::string& dir, pid_t pid, std::string_view entry) {
  if (!log.Enabled(base::Level::Debug)) return;
  std::string comm;
  if (ReadFile(dir + "/comm", comm) != Read::kOk) comm.clear();
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  log.Debug("in-use check skipped a process it cannot read",
            {{"pid", static_cast<int64_t>(pid)}, {"program", comm}, {"entry", entry}});
}

// Adds what one process holds. A process of ours that hides what it holds
// (a non-dumpable one, such as ssh-agent) is skipped: what could be read of
// it still counts.
void Process(const std::string& dir, pid_t pid, uid_t me, const std::vector<Target>& targets,
             std::vector<Holder>& out, const base::Logger& log) {
  std::string text;
  Read r = ReadFile(dir + "/status", text);
  if (r == Read::kGone) return;
  if (r == Read::kDenied) return Skipped(log, dir, pid, "status");
  auto ours = Ours(text, me);
  if (!ours) return Skipped(log, dir, pid, "status");
  if (!*ours) return;

  for (const char* link : {"/cwd", "/root", "/exe"}) {
    std::string held;
    r = ReadLink(dir + link, held);
    if (r == Read::kDenied) return Skipped(log, dir, pid, link + 1);
    if (r == Read::kGone) {
      // A kernel thread has no program file; otherwise the process ended (or
      // is a zombie, which holds nothing).
      if (std::string_view(link) == "/exe") continue;
      return;
    }
    Match(targets, pid, held, out);
  }

  std::string fds = dir + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) {
    if (!Vanished(errno)) Skipped(log, dir, pid, "fd");
    return;
  }
  bool denied = false;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string held;
    r = ReadLink(fds + "/" + e->d_name, held);
    if (r == Read::kGone) continue;  // closed meanwhile
    if (r == Read::kDenied) {
      denied = true;
      break;
    }
    Match(targets, pid, held, out);
  }
  closedir(d);
  if (denied) return Skipped(log, dir, pid, "fd");

  r = ReadFile(dir + "/maps", text);
  if (r == Read::kGone) return;
  if (r == Read::kDenied) return Skipped(log, dir, pid, "maps");
  std::string_view maps = text;
  while (!maps.empty()) {
    size_t nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps = nl == std::string_view::npos ? std::string_view{} : maps.substr(nl + 1);
    // address perms offset dev inode pathname; the name starts at the first '/'.
    size_t slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    Match(targets, pid, line.substr(slash), out);
  }
}

}  // namespace

Holders Find(const std::vector<std::string>& folders, const std::string& proc_root, const base::Logger& log) {
  Holders res;
  auto targets = Targets(folders);
  DIR* d = opendir(proc_root.c_str());
  if (d == nullptr) return res;
  const uid_t me = getuid();
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (pid == self) continue;
    Process(proc_root + "/" + e->d_name, static_cast<pid_t>(pid), me, targets, res.holders, log);
  }
  closedir(d);
  res.ok = true;
  return res;
}

Answer Held(const std::vector<std::string>& folders, const std::string& proc_root, const base::Logger& log) {
  Answer a;
  Holders h = Find(folders, proc_root, log);
  a.ok = h.ok;
  for (const auto& x : h.holders) a.paths.insert(x.folder);
  return a;
}

Answer HeldUnder(const std::vector<std::string>& parents, const std::string& proc_root, const base::Logger& log) {
  Answer a;
  auto targets = Targets(parents);
  Holders h = Find(parents, proc_root, log);
  a.ok = h.ok;
  for (const auto& x : h.holders) {
    for (const auto& t : targets) {
      if (t.folder != x.folder) continue;
      for (const auto& form : t.forms) {
        if (!Inside(form, x.path) || x.path.size() == form.size()) continue;
        std::string_view rest = std::string_view(x.path).substr(form == "/" ? 1 : form.size() + 1);
        std::string_view name = rest.substr(0, rest.find('/'));
        std::string held = t.folder == "/" ? std::string() : t.folder;
        a.paths.insert(held.append("/").append(name));
        break;
      }
    }
  }
  return a;
}

}  // namespace quenlor::inuse
