// Unpacking a store copy: the gzip'd tar archive read entry by entry
// (targz.h), each entry's name and kind checked before anything is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/internal/storecopy/storecopy.h"
#include "agent/internal/storecopy/targz.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::storecopy {

namespace {

constexpr std::string_view kCopyInvalid = "the copy isn't a valid download";
constexpr std::string_view kCopyTooBig = "the copy is too big";

// ---- entries ----

base::Result<std::string> SafeRel(std::string_view name) {
  auto unsafe = [&] { return base::Fail(base::Errorf("the copy has an unsafe file name (%q)", name)); };
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name[0] == '/' || (name.size() >= 2 && name[1] == ':'))
    return unsafe();
  std::vector<std::string> parts;
  for (const std::string& el : base::Split(name, '/')) {
    if (el == "..") return unsafe();
    if (el.empty() || el == ".") continue;
    parts.push_back(el);
  }
  if (parts.empty()) return std::string();
  if (parts[0] == ".git") return unsafe();
  std::string rel;
  for (const std::string& p : parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  return rel;
}

// Makes the folder rel (and its parents) inside dest. Every element that
// exists must be a real folder, never a link; `known` remembers the folders
// already checked or made, all of them inside a staging folder of our own.
base::Status MkdirInside(const std::string& dest, const std::string& rel, std::unordered_set<std::string>& known) {
  if (rel.empty() || known.count(rel)) return base::Ok();
  std::string sub;
  for (const std::string& el : base::Split(rel, '/')) {
    if (!sub.empty()) sub += '/';
    sub += el;
    if (known.count(sub)) continue;
    std::string full = dest + "/" + sub;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("the copy has an unsafe folder (%s)", rel));
    } else if (errno == ENOENT) {
      if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", full, errno));
      if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::Fail(base::Errorf("the copy has an unsafe folder (%s)", rel));
    } else {
      return base::Fail(base::PathError("lstat", full, errno));
    }
    known.insert(sub);
  }
  return base::Ok();
}

base::Status WriteEntry(TarGzReader& in, const std::string& full, const std::string& rel, bool exec,
                        uint64_t allowance, uint64_t& written) {
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exec ? 0755 : 0644);
  if (fd < 0) return base::Fail(base::Errorf("couldn't write %s: %w", rel, base::ErrnoError(errno)));
  written = 0;
  bool failed = false;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      if (n.error().Is(kTooBig)) {
        close(fd);
        return base::Fail(n.error());
      }
      failed = true;
      break;
    }
    if (*n == 0) break;
    uint64_t take = std::min<uint64_t>(*n, allowance + 1 - written);
    if (!base::WriteFull(fd, std::string_view(buf.data(), take))) {
      failed = true;
      break;
    }
    written += take;
    if (written > allowance) break;
  }
  if (close(fd) != 0) failed = true;
  if (failed) return base::Fail(base::Errorf("couldn't write %s", rel));
  return base::Ok();
}

}  // namespace

base::Result<uint64_t> Extract(std::string_view archive, const std::string& dest, const Limits& limits) {
  auto failure = [](const base::Error& e) { return base::Fail(std::string(e.Is(kTooBig) ? kCopyTooBig : kCopyInvalid)); };
  auto in = TarGzReader::FromMemory(archive, limits.maxTarStream);
  if (!in) return failure(in.error());

  std::unordered_set<std::string> known;
  uint64_t files = 0, entries = 0, total = 0;
  for (;;) {
    auto next = (*in)->Next();
    if (!next) return failure(next.error());
    if (!*next) break;
    const TarEntry& e = **next;
    if (++entries > limits.maxEntries) return base::Fail("the copy has too many files and folders");
    auto rel = SafeRel(e.path);
    if (!rel) return base::Fail(rel.error());
    if (rel->empty()) continue;
    if (e.kind == TarEntry::Kind::kFile) {
      if (++files > limits.maxFiles) return base::Fail("the copy has too many files");
      if (e.size > limits.maxBytes - total) return base::Fail(std::string(kCopyTooBig));
      if (e.sparse) return base::Fail(base::Errorf("the copy has something that isn't a plain file (%s)", *rel));
      std::string folder = rel->find('/') == std::string::npos ? "" : rel->substr(0, rel->rfind('/'));
      if (auto s = MkdirInside(dest, folder, known); !s) return base::Fail(s.error());
      uint64_t written = 0;
      bool exec = (e.perm & 0111) != 0;
      if (auto s = WriteEntry(**in, dest + "/" + *rel, *rel, exec, limits.maxBytes - total, written); !s) {
        if (s.error().Is(kTooBig)) return base::Fail(std::string(kCopyTooBig));
        return base::Fail(s.error());
      }
      total += written;
      if (total > limits.maxBytes) return base::Fail(std::string(kCopyTooBig));
    } else if (e.kind == TarEntry::Kind::kDir) {
      if (auto s = MkdirInside(dest, *rel, known); !s) return base::Fail(s.error());
    } else {
      return base::Fail(base::Errorf("the copy has something that isn't a plain file (%s)", *rel));
    }
  }
  return files;
}

}  // namespace quenlor::storecopy
