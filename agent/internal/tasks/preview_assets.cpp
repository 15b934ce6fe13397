#include "agent/internal/tasks/preview_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/tasks/preview_assets_table.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::tasks {
namespace {

constexpr std::string_view kMetroConfig = "fakes/metro.config.cjs";
constexpr std::string_view kCompleteMark = ".complete";

std::string WithoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

void HashUnit(uint32_t& h, uint16_t unit) {
  h ^= unit;
  h *= kFnvPrime;
}

// Feeds the UTF-16 code units of the UTF-8 text; invalid bytes count as
// U+FFFD, as a UTF-8 decoder that replaces them would give.
void HashUTF16(uint32_t& h, std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    s.remove_prefix(n);
    if (r >= 0x10000) {
      char32_t v = r - 0x10000;
      HashUnit(h, static_cast<uint16_t>(0xD800 + (v >> 10)));
      HashUnit(h, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      HashUnit(h, static_cast<uint16_t>(r));
    }
  }
}

bool SafeName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  return ("/" + name + "/").find("/../") == std::string::npos;
}

// Creates the folders of rel below root, each 0755, none of them followed
// when it is a symbolic link.
base::Status MakeParents(const std::string& root, const std::string& rel) {
  size_t pos = 0;
  while (true) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) return base::Ok();
    std::string dir = root + "/" + rel.substr(0, slash);
    pos = slash + 1;
    if (slash == 0 || rel[slash - 1] == '/') continue;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("mkdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  }
}

base::Status WriteNew(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  bool ok = fchmod(fd, 0644) == 0 && base::WriteFull(fd, text);
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return base::Fail(base::PathError("write", path, err));
  return base::Ok();
}

// Whether the folder tree at path can be taken as written by this user: a
// real folder, everything in it a folder or a regular file of this user,
// nothing writable by the group or others.
bool TrustedTree(const std::string& path, int depth = 0) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != getuid() || (st.st_mode & 022) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode) || depth > 32) return false;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!TrustedTree(path + "/" + std::string(name), depth + 1)) {
      ok = false;
      break;
    }
  }
  closedir(d);
  return ok;
}

bool CompleteAndTrusted(const std::string& target) {
  return base::ExistsNoFollow(target + "/" + std::string(kCompleteMark)) && TrustedTree(target);
}

// Removes a folder tree; the folder is first renamed aside so that nobody
// finds it half removed under its own name.
base::Status RemoveTree(const std::string& path) {
  std::string aside = path + ".old-XXXXXX";
  std::vector<char> buf(aside.begin(), aside.end());
  buf.push_back('\0');
  // A fresh empty folder takes the name; the rename replaces it.
  if (mkdtemp(buf.data()) == nullptr) return base::Fail(base::PathError("remove", path, errno));
  aside.assign(buf.data());
  if (rename(path.c_str(), aside.c_str()) != 0) {
    int err = errno;
    rmdir(aside.c_str());
    return base::Fail(base::PathError("remove", path, err));
  }
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  if (ec) return base::Fail(base::PathError("remove", aside, ec.value()));
  return base::Ok();
}

class TempFolder {
 public:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  /// After a successful rename the name is no longer ours to remove.
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

base::Result<AssetMap> assets::MapOf(const Entry* entries, size_t count, std::string_view sub) {
  AssetMap files;
  std::string prefix = std::string(sub) + "/";
  for (size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    std::string_view path = e.path;
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    files[std::string(path.substr(prefix.size()))] =
        WithoutCR(std::string_view(reinterpret_cast<const char*>(e.data), e.size));
  }
  if (files.empty()) return base::Fail(base::Format("no %s files in this build", sub));
  return files;
}

base::Result<AssetMap> assetFiles(std::string_view sub) {
  return assets::MapOf(assets::kEntries, assets::kEntryCount, sub);
}

std::string filesHash(const AssetMap& files) {
  uint32_t h = kFnvOffset;
  // std::map keeps its keys in ascending byte order.
  for (const auto& [name, text] : files) {
    HashUTF16(h, name);
    HashUnit(h, 0);
    HashUTF16(h, text);
    HashUnit(h, 0);
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(h));
  return out;
}

base::Status writeFilesOnce(const std::string& target_path, const AssetMap& files) {
  std::string target = target_path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // A complete folder is used only when nobody else could have put files
  // into it; anything else is written afresh.
  if (CompleteAndTrusted(target)) return base::Ok();

  std::string parent = base::DirName(target);
  std::string last = std::filesystem::path(target).filename().string();
  if (last.empty() || last == "." || last == "..") return base::Fail(base::Errorf("unsafe file name %q", target));
  if (auto st = base::MkdirAll(parent, 0755); !st) return st;

  std::string pattern = parent + "/" + last + ".part-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Fail(base::PathError("mkdir", pattern, errno));
  TempFolder tmp(buf.data());

  for (const auto& [name, text] : files) {
    if (!SafeName(name)) return base::Fail(base::Errorf("unsafe file name %q", name));
    if (auto st = MakeParents(tmp.path(), name); !st) return st;
    std::string content = text;
    if (content.empty() || content.back() != '\n') content.push_back('\n');
    if (auto st = WriteNew(tmp.path() + "/" + name, content); !st) return st;
  }
  if (auto st = WriteNew(tmp.path() + "/" + std::string(kCompleteMark), ""); !st) return st;

  // The last step is taken by one writer at a time, so that a writer
  // clearing an interrupted folder never removes another's finished one.
  auto lock = base::FileLock::Acquire(parent + "/." + last + ".lock");
  if (!lock) return base::Fail(lock.error());
  if (base::ExistsNoFollow(target)) {
    if (CompleteAndTrusted(target)) return base::Ok();
    if (auto st = RemoveTree(target); !st) return st;
  }
  if (rename(tmp.path().c_str(), target.c_str()) != 0) {
    int err = errno;
    if (CompleteAndTrusted(target)) return base::Ok();
    return base::Fail(base::PathError("rename", tmp.path(), err));
  }
  tmp.Release();
  return base::Ok();
}

base::Result<std::string> installPreviewFakes() {
  auto files = assetFiles("guest");
  if (!files) return base::Fail(files.error());
  if (!files->contains(std::string(kMetroConfig))) {
    return base::Fail(base::Format("the preview's %s is missing from this build", kMetroConfig));
  }
  auto folder = [&]() -> base::Result<std::string> {
    auto runtime = base::PrivateRuntimeDir();
    if (!runtime) return base::Fail(runtime.error());
    std::string root = runtime.value() + "/quenlor-frame-fakes";
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", root, errno));
    }
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) return base::Fail(base::PathError("check", root, errno));
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("%s is not a folder", root));
    if (st.st_uid != getuid()) return base::Fail(base::Errorf("%s belongs to another user", root));
    if ((st.st_mode & 0077) != 0 && chmod(root.c_str(), 0700) != 0) {
      return base::Fail(base::PathError("secure", root, errno));
    }
    std::string dir = root + "/" + filesHash(*files);
    if (auto w = writeFilesOnce(dir, *files); !w) return base::Fail(w.error());
    return dir;
  }();
  if (!folder) return base::Fail(base::Errorf("couldn't install the Run App fakes: %w", folder.error()));
  return (std::filesystem::path(*folder) / std::string(kMetroConfig)).string();
}

}  // namespace quenlor::tasks
