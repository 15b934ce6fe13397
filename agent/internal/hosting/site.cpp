#include "agent/internal/hosting/site.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/hosting/hosting.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting {

namespace {

constexpr std::string_view kFileName = "quenlor.json";

/// Creates path with data (0644) only when nothing is there: the content is
/// written to a temporary file beside it first, so that no reader sees a
/// partial file, and moved into place in a way that fails when the name was
/// taken meanwhile; false then.
base::Result<bool> CreateNewFile(const std::string& path, std::string_view data) {
  std::string tmp = base::JoinPath(base::DirName(path), ".quenlor.json.XXXXXX");
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("create", tmp, errno));
  int err = 0;
  if (fchmod(fd, 0644) != 0 || !base::WriteFull(fd, data) || fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    // File systems without the no-replace rename still refuse a taken name
    // to a hard link.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) err = link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  unlink(tmp.c_str());
  if (err == EEXIST) return false;
  if (err != 0) return base::Fail(base::PathError("write", path, err));
  return true;
}

/// An exclusive advisory lock on the file that path names, so that two
/// recordings of one file read, change and replace it one after the other
/// instead of losing one change. The file is replaced by a rename, and a
/// lock on the old file is none on the new one: the name is checked again
/// once the lock is held.
base::Result<base::Fd> LockCurrentFile(const std::string& path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
    int rc;
    do {
      rc = flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(base::PathError("lock", path, errno));
    struct stat held, now;
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      return fd;
    }
  }
  return base::Fail(base::Errorf("lock %s: the file keeps being replaced", path));
}

/// The file's folder when it lies inside root.
bool InsideRoot(const std::string& root, const std::string& fileDir) {
  std::string rel = RelPath(root, fileDir);
  return !rel.empty() && !RelOutside(rel);
}

std::string LookupSite(const std::string& root, const std::string& dir) {
  auto found = ProjectQuenlorJSON(root, dir);
  if (!found || !InsideRoot(root, found->dir)) return "";
  const RawConfig& cfg = found->config;
  std::string rel = RelPath(found->dir, dir);
  if (rel.empty() || rel == ".") return cfg.Hosting ? cfg.Hosting->Site : "";
  for (const auto& t : cfg.Targets) {
    if (TargetMatches(t.Dir, rel)) return t.Hosting ? t.Hosting->Site : "";
  }
  return "";
}

/// Records slug in the target entry of obj that names rel; false when
/// there is none.
base::Result<bool> SetTargetSite(OrderedObject& obj, const std::string& rel, const std::string& slug) {
  auto targets = obj.Get("targets");
  if (!targets) return false;
  auto items = DecodeRawArray(*targets);
  if (!items) return false;
  for (auto& item : *items) {
    if (item.front() != '{') continue;
    auto entry = DecodeObject(item);
    if (!entry) continue;
    auto dir = entry->Get("dir");
    auto dirText = dir ? DecodeJSONString(*dir) : std::nullopt;
    if (!dirText || !TargetMatches(*dirText, rel)) continue;
    auto changed = SetSite(*entry, slug);
    if (!changed || !*changed) return changed;
    item = entry->Encode();
    std::string array = "[";
    for (size_t i = 0; i < items->size(); ++i) {
      if (i > 0) array += ',';
      array += (*items)[i];
    }
    array += ']';
    obj.Set("targets", std::move(array));
    return true;
  }
  return false;
}

/// One recording in the pair (root, dir); true when a file was written.
base::Result<bool> RecordIn(const std::string& root, const std::string& dir, const std::string& slug,
                            bool mayCreate = true) {
  auto found = ProjectQuenlorJSON(root, dir);
  if (found && !InsideRoot(root, found->dir)) found.reset();
  if (!found) {
    std::string path = base::JoinPath(dir, kFileName);
    struct stat st;
    if (!mayCreate || safepath::Clean(root) != safepath::Clean(dir) || lstat(path.c_str(), &st) == 0) return false;
    std::string text = "{\n  \"hosting\": {\n    \"site\": " + QuoteJSON(slug) + "\n  }\n}\n";
    auto created = CreateNewFile(path, text);
    if (!created) return base::Fail(created.error());
    // A file that another recording created meanwhile is recorded in.
    if (!*created) return RecordIn(root, dir, slug, false);
    return true;
  }
  std::string path = base::JoinPath(found->dir, kFileName);
  auto lock = LockCurrentFile(path);
  if (!lock) return base::Fail(lock.error());
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  auto obj = DecodeObject(*bytes);
  if (!obj) return base::Fail(obj.error());
  std::string rel = RelPath(found->dir, dir);
  base::Result<bool> changed = (rel.empty() || rel == ".") ? SetSite(*obj, slug) : SetTargetSite(*obj, rel, slug);
  if (!changed || !*changed) return changed;
  if (auto s = WriteJSON(path, obj->Encode()); !s) return base::Fail(s.error());
  return true;
}

}  // namespace

std::optional<FoundConfig> ProjectQuenlorJSON(const std::string& root, const std::string& dir) {
  std::string rel = RelPath(root, dir);
  if (!rel.empty() && rel != "." && !base::HasPrefix(rel, "..")) {
    if (auto text = base::ReadFile(base::JoinPath(root, kFileName))) {
      if (auto cfg = DecodeRawConfig(*text)) {
        for (const auto& t : cfg->Targets) {
          if (TargetMatches(t.Dir, rel)) return FoundConfig{safepath::Clean(root), std::move(*cfg)};
        }
      }
    }
  }
  return NearestQuenlorJSON(dir);
}

base::Result<bool> SetSite(OrderedObject& obj, const std::string& slug) {
  OrderedObject hosting;
  auto raw = obj.Get("hosting");
  if (raw && *raw != "null") {
    auto decoded = DecodeObject(*raw);
    if (!decoded) return base::Fail(decoded.error());
    hosting = std::move(*decoded);
  }
  if (auto site = hosting.Get("site")) {
    if (DecodeJSONString(*site) == slug) return false;
  }
  hosting.Set("site", QuoteJSON(slug));
  obj.Set("hosting", hosting.Encode());
  return true;
}

base::Status WriteJSON(const std::string& path, std::string_view compact) {
  std::string text = IndentJSON(compact);
  text += '\n';
  return base::WriteFileAtomic(path, text, 0644);
}

std::string RecordedSite(const std::string& root, const std::string& dir) {
  std::string site = LookupSite(root, dir);
  if (!site.empty()) return site;
  std::string mainRoot = MainCheckoutDir(root);
  std::string mainDir = MainCheckoutDir(dir);
  if (mainRoot.empty() || mainDir.empty()) return "";
  return LookupSite(mainRoot, mainDir);
}

base::Result<RecordResult> RecordSite(const std::string& root, const std::string& dir, const std::string& slug) {
  auto first = RecordIn(root, dir, slug);
  bool wrote = first && *first;
  std::string mainRoot = MainCheckoutDir(root);
  std::string mainDir = MainCheckoutDir(dir);
  if (!mainRoot.empty() && !mainDir.empty()) {
    // The main checkout's copy keeps the record beyond the worktree; its
    // failures are not the caller's to handle.
    auto second = RecordIn(mainRoot, mainDir, slug);
    if (second && *second) wrote = true;
  }
  if (!first) return base::Fail(first.error());
  return RecordResult{wrote};
}

}  // namespace quenlor::hosting
