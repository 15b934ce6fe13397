// Unpacking an update package: a gzip-compressed tar archive, read with
// zlib and a small tar reader of our own (ustar, pax and GNU long names),
// so the agent maps no archive library for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "agent/internal/headless/update.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::headless {
namespace {

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxMetaBytes = 1 << 20;  // a pax header or GNU long name

/// A gzip stream read in exact amounts.
class GzReader {
 public:
  explicit GzReader(gzFile f) : f_(f) {}
  ~GzReader() {
    if (f_) gzclose(f_);
  }
  /// Reads n bytes: 1 when all came, 0 at a clean end before the first
  /// byte, an error otherwise.
  base::Result<bool> Read(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = gzread(f_, out + got, static_cast<unsigned>(std::min<size_t>(n - got, 1 << 20)));
      if (r < 0) {
        int code = 0;
        const char* msg = gzerror(f_, &code);
        return base::Fail(base::Errorf("gzip: %s", msg ? msg : "read error"));
      }
      if (!checked_) {
        checked_ = true;
        if (r > 0 && gzdirect(f_)) return base::Fail("gzip: invalid header");
      }
      if (r == 0) {
        if (got == 0) return false;
        return base::Fail("tar: unexpected end of archive");
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }
  base::Status Skip(uint64_t n) {
    char buf[64 * 1024];
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      auto r = Read(buf, step);
      if (!r) return base::Fail(r.error());
      if (!*r) return base::Fail("tar: unexpected end of archive");
      n -= step;
    }
    return base::Ok();
  }

 private:
  gzFile f_;
  bool checked_ = false;
};

std::string Field(const char* h, size_t off, size_t len) {
  size_t n = 0;
  while (n < len && h[off + n] != '\0') ++n;
  return std::string(h + off, n);
}

/// A numeric header field: octal text, or base-256 when the high bit is set.
std::optional<uint64_t> Number(const char* h, size_t off, size_t len) {
  const auto* u = reinterpret_cast<const unsigned char*>(h + off);
  if (u[0] & 0x80) {
    if (u[0] & 0x40) return std::nullopt;  // negative
    uint64_t v = u[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | u[i];
    }
    return v;
  }
  const std::string field = Field(h, off, len);
  std::string_view s = base::TrimSpace(field);
  if (s.empty()) return uint64_t{0};
  return base::ParseUint(s, 8);
}

bool ChecksumOK(const char* h) {
  auto want = Number(h, 148, 8);
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *want;
}

/// The records of a pax extended header ("<len> key=value\n").
std::map<std::string, std::string> ParsePax(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    auto len = base::ParseUint(data.substr(0, sp));
    if (!len || *len <= sp || *len > data.size()) break;
    std::string_view rec = data.substr(sp + 1, *len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq != std::string_view::npos) out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
    data.remove_prefix(*len);
  }
  return out;
}

uint64_t Padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

base::Status WriteEntry(GzReader& in, const std::string& path, uint64_t size, mode_t mode) {
  if (auto st = base::MkdirAll(base::DirName(path), 0755); !st) return st;
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  char buf[64 * 1024];
  uint64_t left = size;
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
    auto r = in.Read(buf, step);
    if (!r || !*r) {
      ::close(fd);
      return r ? base::Fail("tar: unexpected end of archive") : base::Fail(r.error());
    }
    if (!base::WriteFull(fd, std::string_view(buf, step))) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, e));
    }
    left -= step;
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> ExtractTarGz(const std::string& archive, const std::string& dest,
                                       const ExtractLimits& limits) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", archive, errno));
  gzFile gz = gzdopen(fd, "rb");
  if (!gz) {
    ::close(fd);
    return base::Fail("gzip: could not open the stream");
  }
  gzbuffer(gz, 128 * 1024);
  GzReader in(gz);

  std::string top;
  uint64_t entries = 0, total = 0;
  std::string long_name;
  std::map<std::string, std::string> pax;
  char h[kBlock];
  for (;;) {
    auto r = in.Read(h, kBlock);
    if (!r) return base::Fail(r.error());
    if (!*r) break;
    bool zero = true;
    for (char c : h) zero = zero && c == 0;
    if (zero) break;  // the end-of-archive blocks
    if (!ChecksumOK(h)) return base::Fail("tar: invalid header checksum");
    auto size_field = Number(h, 124, 12);
    if (!size_field) return base::Fail("tar: invalid size field");
    uint64_t size = *size_field;
    const char type = h[156];

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (size > kMaxMetaBytes) return base::Fail("tar: extended header too large");
      std::string data(size, '\0');
      if (size > 0) {
        auto got = in.Read(data.data(), size);
        if (!got || !*got) return got ? base::Fail("tar: unexpected end of archive") : base::Fail(got.error());
      }
      if (auto st = in.Skip(Padding(size)); !st) return base::Fail(st.error());
      if (type == 'x') pax = ParsePax(data);
      if (type == 'L') long_name = std::string(data.c_str());
      continue;  // 'g' and 'K' do not change the names of what we make
    }

    std::string name = Field(h, 0, 100);
    if (std::string_view(h + 257, 5) == "ustar") {
      std::string prefix = Field(h, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (!long_name.empty()) name = std::move(long_name);
    if (auto it = pax.find("path"); it != pax.end()) name = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      auto v = base::ParseUint(it->second);
      if (!v) return base::Fail("tar: invalid pax size");
      size = *v;
    }
    long_name.clear();
    pax.clear();

    if (++entries > limits.max_entries)
      return base::Fail(base::Errorf("package has more than %d entries", limits.max_entries));
    const std::string clean = safepath::Clean(name);
    if (clean == "." || clean == ".." || clean.front() == '/' || base::HasPrefix(clean, "../"))
      return base::Fail(base::Errorf("unsafe path %q", name));
    std::string slashed = clean;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    const std::string first = slashed.substr(0, slashed.find('/'));
    if (top.empty()) {
      top = first;
    } else if (first != top) {
      return base::Fail("package has more than one top-level folder");
    }

    const std::string target = base::JoinPath(dest, clean);
    // A hard link entry is a link too, whatever its size says.
    const bool regular = (type == '0' || type == '\0' || type == '7');
    if (regular) {
      if (size > limits.max_file)
        return base::Fail(base::Errorf("file %q is larger than %d bytes", name, limits.max_file));
      total += size;
      if (total > limits.max_total)
        return base::Fail(base::Errorf("package unpacks to more than %d bytes", limits.max_total));
      auto mode = Number(h, 100, 8).value_or(0644);
      if (auto st = WriteEntry(in, target, size, static_cast<mode_t>((mode & 0755) | 0600)); !st)
        return base::Fail(st.error());
    } else {
      // Links, devices and pipes are not made; like folders they carry no
      // data. Unknown kinds are skipped with theirs.
      const bool header_only = type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
      if (type == '5') {
        if (auto st = base::MkdirAll(target, 0755); !st) return base::Fail(st.error());
      }
      if (header_only) size = 0;
      if (auto st = in.Skip(size); !st) return base::Fail(st.error());
    }
    if (auto st = in.Skip(Padding(size)); !st) return base::Fail(st.error());
  }
  if (top.empty()) return base::Fail("empty package");
  const std::string folder = base::JoinPath(dest, top);
  struct stat st {};
  if (::lstat(base::JoinPath(folder, "install.sh").c_str(), &st) != 0) return base::Fail("package has no install.sh");
  return folder;
}

}  // namespace quenlor::headless
