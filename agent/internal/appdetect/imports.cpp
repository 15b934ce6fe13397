// The import scan: which of a list of package names the project's own
// sources mention as a quoted module name ('name', 'name/..., "name",
// "name/...). A plain text search over the source files, bounded by a time
// budget, a size cap per file and the folders it never enters.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "agent/internal/appdetect/appdetect.h"

namespace quenlor::appdetect {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 10> kImportSkipDirs = {
    "node_modules", ".git", "ios", "android", ".expo", "dist", "build", ".next", "Pods", ".quenlor"};
constexpr std::array<std::string_view, 6> kImportExts = {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"};

bool skipDir(std::string_view name) {
  return std::find(kImportSkipDirs.begin(), kImportSkipDirs.end(), name) != kImportSkipDirs.end();
}

bool sourceFile(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  return std::find(kImportExts.begin(), kImportExts.end(), ext) != kImportExts.end();
}

class Scanner {
 public:
  Scanner(const std::vector<std::string>& names, Clock::time_point deadline) : deadline_(deadline) {
    for (const auto& n : names) {
      if (std::find(unique_.begin(), unique_.end(), n) != unique_.end()) continue;
      if (n.empty()) {
        empty_ = unique_.size();
      } else {
        byFirst_[static_cast<unsigned char>(n[0])].push_back(unique_.size());
      }
      unique_.push_back(n);
    }
    found_.assign(unique_.size(), false);
    left_ = unique_.size();
  }

  enum class Walk { kGoOn, kAllFound, kOutOfTime };

  /// Walks the folder open at fd (closed here) depth first, in name order.
  Walk walk(int fd) {
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return Walk::kGoOn;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") entries.emplace_back(n, e->d_type);
    }
    std::sort(entries.begin(), entries.end());
    const int dfd = dirfd(d);
    Walk w = Walk::kGoOn;
    for (const auto& [name, type] : entries) {
      if (Clock::now() > deadline_) {
        w = Walk::kOutOfTime;
        break;
      }
      bool dir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st;
        dir = fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (dir) {
        if (skipDir(name)) continue;
        const int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;  // an unreadable folder is skipped
        w = walk(sub);
      } else if (type != DT_FIFO && type != DT_SOCK && type != DT_CHR && type != DT_BLK && sourceFile(name) &&
                 readFile(dfd, name)) {
        search();
        if (left_ == 0) w = Walk::kAllFound;
      }
      if (w != Walk::kGoOn) break;
    }
    closedir(d);
    return w;
  }

  std::vector<std::string> result(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) {
      auto it = std::find(unique_.begin(), unique_.end(), n);
      if (it != unique_.end() && found_[it - unique_.begin()]) out.push_back(n);
    }
    return out;
  }

 private:
  // Reads the file whole into buf_; false when it cannot be read or is
  // larger than kMaxImportScanFile. No size query first: most sources are
  // small, and reading to the end costs one call less than asking.
  bool readFile(int dfd, const std::string& name) {
    const int fd = openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    bool ok = true;
    size_t got = 0;
    for (;;) {
      if (buf_.size() - got < kReadChunk) buf_.resize(std::min<size_t>(got + kReadChunk, kMaxImportScanFile + 1));
      if (got == buf_.size()) {  // more than the cap
        ok = false;
        break;
      }
      const ssize_t n = read(fd, buf_.data() + got, buf_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    size_ = got;
    return ok;
  }

  // Marks every name not yet found that follows a quote and ends at the same
  // quote or a "/".
  void search() {
    const char* text = buf_.data();
    const size_t size = size_;
    for (char q : {'\'', '"'}) {
      const char* p = text;
      const char* end = text + size;
      while (left_ > 0 && p < end) {
        p = static_cast<const char*>(memchr(p, q, end - p));
        if (!p) break;
        ++p;
        if (p >= end) break;
        if (empty_ != kNone && !found_[empty_] && (*p == q || *p == '/')) {
          found_[empty_] = true;
          --left_;
        }
        for (size_t i : byFirst_[static_cast<unsigned char>(*p)]) {
          if (found_[i]) continue;
          const std::string& n = unique_[i];
          const size_t rest = end - p;
          if (rest > n.size() && memcmp(p, n.data(), n.size()) == 0 && (p[n.size()] == q || p[n.size()] == '/')) {
            found_[i] = true;
            --left_;
          }
        }
      }
    }
  }

  static constexpr size_t kNone = ~size_t{0};

  Clock::time_point deadline_;
  size_t empty_ = kNone;  // the index of an empty name, when one was given
  std::vector<std::string> unique_;
  std::array<std::vector<size_t>, 256> byFirst_;
  std::vector<bool> found_;
  size_t left_ = 0;
  static constexpr size_t kReadChunk = 64 * 1024;
  std::string buf_;  // grows to the largest file read; size_ bytes of it are the file
  size_t size_ = 0;
};

}  // namespace

base::Result<std::vector<std::string>> ImportedModules(const std::string& folder,
                                                       const std::vector<std::string>& names,
                                                       std::chrono::milliseconds budget) {
  Scanner s(names, Clock::now() + budget);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A project folder that cannot be opened has no sources to import anything.
  if (fd >= 0 && s.walk(fd) == Scanner::Walk::kOutOfTime) return base::Fail(std::string(kScanBudgetText));
  return s.result(names);
}

}  // namespace quenlor::appdetect
