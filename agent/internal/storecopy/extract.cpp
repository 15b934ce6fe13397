// Unpacking a store copy: the gzip'd tar archive read with libarchive, each
// entry's name and kind checked before anything is written.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/internal/storecopy/storecopy.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::storecopy {

namespace {

constexpr std::string_view kInvalid = "the copy isn't a valid download";
constexpr std::string_view kTooBig = "the copy is too big";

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

// Inflates the gzip'd archive for libarchive, refusing a tar stream longer
// than the limit (a small download can unpack to gigabytes).
struct Inflater {
  z_stream z{};
  std::string_view in;
  std::vector<unsigned char> out = std::vector<unsigned char>(256 * 1024);
  uint64_t total = 0, limit = 0;
  bool open = false, tooBig = false, bad = false, ended = false;

  ~Inflater() {
    if (open) inflateEnd(&z);
  }

  static la_ssize_t Read(struct archive* a, void* self, const void** buf) {
    auto* f = static_cast<Inflater*>(self);
    if (f->ended) return 0;
    f->z.next_out = f->out.data();
    f->z.avail_out = static_cast<uInt>(f->out.size());
    while (f->z.avail_out == f->out.size()) {
      if (f->z.avail_in == 0 && f->in.empty()) {
        f->bad = true;  // cut off before the gzip end
        archive_set_error(a, EIO, "truncated");
        return -1;
      }
      if (f->z.avail_in == 0) {
        size_t n = std::min<size_t>(f->in.size(), 1u << 20);
        f->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f->in.data()));
        f->z.avail_in = static_cast<uInt>(n);
        f->in.remove_prefix(n);
      }
      int rc = inflate(&f->z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        f->ended = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        f->bad = true;
        archive_set_error(a, EIO, "bad gzip data");
        return -1;
      }
    }
    size_t n = f->out.size() - f->z.avail_out;
    f->total += n;
    if (f->total > f->limit) {
      f->tooBig = true;
      archive_set_error(a, EFBIG, "too big");
      return -1;
    }
    *buf = f->out.data();
    return static_cast<la_ssize_t>(n);
  }
};

base::Status WriteEntry(struct archive* a, const std::string& full, const std::string& rel, bool exec,
                        uint64_t allowance, uint64_t& written) {
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exec ? 0755 : 0644);
  if (fd < 0) return base::Fail(base::Errorf("couldn't write %s: %w", rel, base::ErrnoError(errno)));
  written = 0;
  bool failed = false;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      failed = true;
      break;
    }
    uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), allowance + 1 - written);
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
  if (archive.size() < 2 || static_cast<unsigned char>(archive[0]) != 0x1f ||
      static_cast<unsigned char>(archive[1]) != 0x8b)
    return base::Fail(std::string(kInvalid));
  Inflater inf;
  inf.in = archive;
  inf.limit = limits.maxTarStream;
  if (inflateInit2(&inf.z, 16 + MAX_WBITS) != Z_OK) return base::Fail(std::string(kInvalid));
  inf.open = true;

  struct archive* a = archive_read_new();
  if (!a) return base::Fail("out of memory");
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &inf, nullptr, &Inflater::Read, nullptr) != ARCHIVE_OK)
    return base::Fail(std::string(inf.tooBig ? kTooBig : kInvalid));

  std::unordered_set<std::string> known;
  uint64_t files = 0, entries = 0, total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(std::string(inf.tooBig ? kTooBig : kInvalid));
    if (++entries > limits.maxEntries) return base::Fail("the copy has too many files and folders");
    const char* raw = archive_entry_pathname(e);
    if (!raw) return base::Fail(base::Errorf("the copy has an unsafe file name (%q)", ""));
    auto rel = SafeRel(raw);
    if (!rel) return base::Fail(rel.error());
    if (rel->empty()) continue;
    mode_t type = archive_entry_filetype(e);
    bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    if (type == AE_IFREG && !link) {
      if (++files > limits.maxFiles) return base::Fail("the copy has too many files");
      if (archive_entry_size_is_set(e) && archive_entry_size(e) < 0) return base::Fail(std::string(kTooBig));
      uint64_t size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
      if (size > limits.maxBytes - total) return base::Fail(std::string(kTooBig));
      if (archive_entry_sparse_count(e) > 0)
        return base::Fail(base::Errorf("the copy has something that isn't a plain file (%s)", *rel));
      std::string folder = rel->find('/') == std::string::npos ? "" : rel->substr(0, rel->rfind('/'));
      if (auto s = MkdirInside(dest, folder, known); !s) return base::Fail(s.error());
      uint64_t written = 0;
      bool exec = (archive_entry_perm(e) & 0111) != 0;
      if (auto s = WriteEntry(a, dest + "/" + *rel, *rel, exec, limits.maxBytes - total, written); !s) {
        if (inf.tooBig) return base::Fail(std::string(kTooBig));
        return base::Fail(s.error());
      }
      total += written;
      if (total > limits.maxBytes) return base::Fail(std::string(kTooBig));
    } else if (type == AE_IFDIR && !link) {
      if (auto s = MkdirInside(dest, *rel, known); !s) return base::Fail(s.error());
    } else {
      return base::Fail(base::Errorf("the copy has something that isn't a plain file (%s)", *rel));
    }
  }
  return files;
}

}  // namespace quenlor::storecopy
