#include "agent/internal/hosting/maincheckout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "agent/internal/hosting/hosting.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting {

const std::vector<std::string> DotenvFiles = {".env", ".env.local", ".env.production", ".env.production.local"};

namespace {

// git's own pointer files are a line or two; anything larger is no layout
// of git's.
constexpr size_t kMaxPointerFile = 64 << 10;

std::string Absolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return safepath::Clean(dir);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return "";
  return safepath::Clean(base::JoinPath(buf, dir));
}

std::string JoinClean(const std::string& base, std::string_view p) {
  if (!p.empty() && p.front() == '/') return safepath::Clean(p);
  return safepath::Clean(base::JoinPath(base, p));
}

/// The main checkout that the linked worktree at cur belongs to, read from
/// its ".git" file; "" when the file is no worktree pointer.
std::string MainOfWorktree(const std::string& cur, const std::string& gitFile) {
  auto text = base::ReadFile(gitFile, kMaxPointerFile);
  if (!text) return "";
  std::string_view content = base::TrimSpace(*text);
  if (content.size() <= 6 || !base::HasPrefix(content, "gitdir:")) return "";
  std::string admin = JoinClean(cur, base::TrimSpace(content.substr(7)));
  auto common = base::ReadFile(base::JoinPath(admin, "commondir"), kMaxPointerFile);
  std::string_view commonDir = common ? base::TrimSpace(*common) : std::string_view();
  if (commonDir.empty()) return "";  // a submodule's git folder has no commondir
  std::string gitDir = JoinClean(admin, commonDir);
  if (base::PathBase(gitDir) != ".git") return "";
  return base::DirName(gitDir);
}

}  // namespace

std::string MainCheckoutDir(const std::string& dir) {
  std::string abs = Absolute(dir);
  if (abs.empty()) return "";
  std::string cur = abs;
  for (;;) {
    std::string gitEntry = base::JoinPath(cur, ".git");
    struct stat st;
    if (lstat(gitEntry.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return "";
      std::string parent = base::DirName(cur);
      if (parent == cur) return "";
      cur = std::move(parent);
      continue;
    }
    // The walk ends at the first ".git" entry, whatever it turns out to be.
    if (S_ISDIR(st.st_mode)) return "";  // a main checkout or a plain repository
    std::string main = MainOfWorktree(cur, gitEntry);
    if (main.empty() || safepath::Clean(main) == safepath::Clean(cur)) return "";
    auto rel = safepath::Rel(cur, abs);
    if (!rel) return "";
    std::string candidate = JoinClean(main, *rel);
    return base::IsDir(candidate) ? candidate : "";
  }
}

namespace {

/// Writes data to a new file at path (0600); never replaces or follows an
/// existing entry. A partly written file is removed.
bool WriteNewPrivateFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The umask may have taken more than group and others; the owner keeps
  // read and write.
  bool ok = fchmod(fd, 0600) == 0 && base::WriteFull(fd, data);
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

std::vector<std::string> BorrowMainDotenv(const std::string& dir) {
  std::vector<std::string> written;
  std::string main = MainCheckoutDir(dir);
  if (main.empty()) return written;
  for (const auto& name : DotenvFiles) {
    std::string target = base::JoinPath(dir, name);
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) continue;  // the worktree's own file stays
    auto data = base::ReadFile(base::JoinPath(main, name));
    if (!data) continue;
    if (WriteNewPrivateFile(target, *data)) written.push_back(target);
  }
  return written;
}

}  // namespace quenlor::hosting
