#include "agent/internal/devwatch/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "pkg/base/strings.h"

namespace quenlor::devwatch {
namespace {

// Dependency, build, cache and data folders: never the site's own code.
constexpr std::array<std::string_view, 20> kSkipDirs = {
    "node_modules", "dist", "build", "out",  "coverage", "__pycache__", "venv",    "env",     "target", "vendor",
    "tmp",          "temp", "logs",  "recordings", "bin", "obj",        "Pods",    "storage", "uploads", "data"};

constexpr std::array<std::string_view, 23> kPageExts = {
    ".html", ".htm", ".css", ".svg",  ".png",  ".jpg", ".jpeg", ".gif", ".webp", ".avif",        ".ico", ".woff",
    ".woff2", ".ttf", ".otf", ".txt", ".xml",  ".webmanifest",  ".md",  ".php",  ".mp3", ".mp4", ".wav"};

constexpr std::array<std::string_view, 46> kCodeExts = {
    ".js",    ".mjs",    ".cjs",  ".ts",         ".mts",      ".cts",  ".jsx",    ".tsx",    ".go",   ".py",
    ".rb",    ".rs",     ".java", ".kt",         ".cs",       ".ex",   ".exs",    ".lua",    ".pl",   ".dart",
    ".swift", ".vue",    ".svelte", ".astro",    ".ejs",      ".hbs",  ".handlebars", ".pug", ".njk", ".jinja",
    ".jinja2", ".j2",    ".erb",  ".tmpl",       ".gohtml",   ".twig", ".liquid", ".mustache", ".toml", ".yaml",
    ".yml",   ".env",    ".ini",  ".graphql",    ".sql",      ".prisma"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool skipDir(std::string_view name) { return name.front() == '.' || listed(kSkipDirs, name); }

// A configuration file of a JavaScript, TypeScript, Deno or PHP project: a
// change to it needs the dev command restarted.
bool configJSON(std::string_view name) {
  return name == "package.json" || base::HasPrefix(name, "tsconfig") || base::HasSuffix(name, ".config.json") ||
         name == "deno.json" || name == "composer.json";
}

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct Walker {
  Snapshot& out;
  std::vector<std::string>* folders;
  std::string rel;  // the folder being read, relative, with a trailing "/" unless empty

  // Reads the folder open on fd (and closes it). False once the snapshot is full.
  bool walk(int fd) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return true;
    }
    if (folders) folders->emplace_back(rel.empty() ? rel : rel.substr(0, rel.size() - 1));
    bool more = true;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (skipDir(name)) continue;
        // O_NOFOLLOW: a folder swapped for a link since readdir is not entered.
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        const size_t mark = rel.size();
        rel.append(name);
        rel.push_back('/');
        more = walk(sub);
        rel.resize(mark);
        if (!more) break;
      } else if (type == DT_REG && have_stat) {
        if (out.size() >= kMaxFiles) {
          out.MarkIncomplete();
          more = false;
          break;
        }
        const size_t mark = rel.size();
        rel.append(name);
        out.Add(rel, Stamp{nanos(st.st_mtim), static_cast<int64_t>(st.st_size)});
        rel.resize(mark);
      }
    }
    ::closedir(d);
    return more;
  }
};

}  // namespace

std::string_view Snapshot::path(size_t i) const {
  return std::string_view(names_).substr(entries_[i].offset, entries_[i].length);
}

void Snapshot::Add(std::string_view path, Stamp stamp) {
  entries_.push_back(Entry{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(path.size()), stamp});
  names_.append(path);
}

void Snapshot::Clear() {
  names_.clear();
  entries_.clear();
  complete_ = true;
}

bool Snapshot::SameAs(const Snapshot& other) const {
  if (entries_.size() != other.entries_.size() || names_ != other.names_) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& a = entries_[i];
    const Entry& b = other.entries_[i];
    if (a.offset != b.offset || a.length != b.length || !(a.stamp == b.stamp)) return false;
  }
  return true;
}

void TakeSnapshot(const std::string& dir, Snapshot& out, std::vector<std::string>* folders) {
  out.Clear();
  if (folders) folders->clear();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walker w{out, folders, {}};
  w.walk(fd);
}

Change KindOf(std::string_view path, bool is_static) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string ext;
  if (name == ".env" || base::HasPrefix(name, ".env.")) {
    ext = ".env";
  } else if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    ext = base::ToLower(name.substr(dot));
  }
  if (listed(kPageExts, ext)) return Change::kPage;
  if (listed(kCodeExts, ext)) return is_static ? Change::kPage : Change::kCode;
  if (ext == ".json") return configJSON(name) && !is_static ? Change::kCode : Change::kPage;
  return Change::kNone;
}

Change Diff(const Snapshot& a, const Snapshot& b, bool is_static) {
  // Most scans find nothing changed and the walk order unchanged.
  if (a.SameAs(b)) return Change::kNone;
  std::unordered_map<std::string_view, size_t> before;
  before.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) before.emplace(a.path(i), i);
  std::vector<bool> kept(a.size(), false);
  Change most = Change::kNone;
  auto raise = [&](std::string_view path) { most = std::max(most, KindOf(path, is_static)); };
  for (size_t i = 0; i < b.size() && most != Change::kCode; ++i) {
    auto it = before.find(b.path(i));
    if (it == before.end()) {
      raise(b.path(i));
      continue;
    }
    kept[it->second] = true;
    if (!(a.stamp(it->second) == b.stamp(i))) raise(b.path(i));
  }
  for (size_t i = 0; i < a.size() && most != Change::kCode; ++i) {
    if (!kept[i]) raise(a.path(i));
  }
  return most;
}

}  // namespace quenlor::devwatch
