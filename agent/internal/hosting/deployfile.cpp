#include "agent/internal/hosting/deployfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::hosting {

namespace {

constexpr size_t kBlock = 512;
/// The read and write buffers of the packer: small, whatever the package's size.
constexpr size_t kChunk = 256 * 1024;

base::Error Changed(const DeployFile& f) { return base::Errorf("%s changed while it was being published", f.name); }

/// Opens a file on disk for reading and checks it still has the size it was listed with.
base::Result<base::Fd> OpenListed(const DeployFile& f) {
  base::Fd fd(::open(f.diskPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", f.diskPath, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", f.diskPath, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) return base::Fail(Changed(f));
  return fd;
}

/// Reads up to n bytes, retrying short reads; the count read (less only at end of file).
base::Result<size_t> ReadUpTo(int fd, char* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

/// Writes the number in octal into a field of width w: w-1 digits, then NUL.
void Octal(char* field, size_t w, uint64_t v) {
  field[w - 1] = '\0';
  for (size_t i = w - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

bool PlainName(std::string_view name) {
  if (name.size() > 100) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x1f && c < 0x7f; });
}

/// The largest size the 11 octal digits of a basic header hold.
constexpr uint64_t kMaxOctalSize = (uint64_t{1} << 33) - 1;

/// One basic (ustar) header block.
std::array<char, kBlock> Header(std::string_view name, uint64_t size, char type) {
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  Octal(&h[100], 8, 0644);
  Octal(&h[108], 8, 0);
  Octal(&h[116], 8, 0);
  Octal(&h[124], 12, std::min(size, kMaxOctalSize));
  Octal(&h[136], 12, 0);
  h[156] = type;
  std::memcpy(&h[257], "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  Octal(&h[148], 7, sum);  // six digits and NUL, the space after them stays
  return h;
}

/// One record of an extended header: "<len> key=value\n", len counting itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

/// A gzip stream into a file descriptor through a fixed buffer.
class GzipWriter {
 public:
  explicit GzipWriter(int fd) : fd_(fd) {
    // windowBits 15 + 16: a gzip wrapper; zlib writes no name and a zero time.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() {
    if (ok_) deflateEnd(&z_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Status Write(std::string_view data) { return Run(data, Z_NO_FLUSH); }
  base::Status Finish() { return Run({}, Z_FINISH); }
  uint64_t written() const { return written_; }

 private:
  base::Status Run(std::string_view data, int flush) {
    if (!ok_) return base::Fail("gzip: can't start the compressor");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return base::Fail("gzip: the compressor failed");
      size_t n = out_.size() - z_.avail_out;
      if (n > 0) {
        if (!base::WriteFull(fd_, std::string_view(out_.data(), n)))
          return base::Fail(base::Errorf("write package: %s", base::ErrnoError(errno).message()));
        written_ += n;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  int fd_;
  z_stream z_{};
  bool ok_ = false;
  std::vector<char> out_ = std::vector<char>(kChunk);
  uint64_t written_ = 0;
};

/// The tar layer over the gzip stream.
class TarWriter {
 public:
  explicit TarWriter(GzipWriter& gz) : gz_(gz) {}

  base::Status Add(const DeployFile& f) {
    // Content held in memory is what it is, whatever size says.
    const uint64_t size = f.diskPath.empty() ? f.data.size() : f.size;
    bool pax = !PlainName(f.name) || size > kMaxOctalSize;
    if (pax) {
      std::string rec;
      if (!PlainName(f.name)) rec += PaxRecord("path", f.name);
      if (size > kMaxOctalSize) rec += PaxRecord("size", std::to_string(size));
      if (auto s = Entry(FallbackName("PaxHeaders/", f.name), rec.size(), 'x'); !s) return s;
      if (auto s = gz_.Write(rec); !s) return s;
      if (auto s = Pad(rec.size()); !s) return s;
    }
    if (auto s = Entry(pax ? FallbackName("", f.name) : f.name, size, '0'); !s) return s;
    if (f.diskPath.empty()) {
      if (auto s = gz_.Write(f.data); !s) return s;
    } else if (auto s = CopyFile(f); !s) {
      return s;
    }
    return Pad(size);
  }

  /// The two zero blocks that end an archive.
  base::Status Close() { return gz_.Write(std::string(2 * kBlock, '\0')); }

 private:
  /// The name a basic header carries beside an extended one: printable
  /// ASCII, at most 100 bytes (readers use the extended name).
  static std::string FallbackName(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    for (char c : name) out += (c > 0x1f && c < 0x7f) ? c : '_';
    if (out.size() > 100) out.resize(100);
    return out;
  }

  base::Status Entry(std::string_view name, uint64_t size, char type) {
    auto h = Header(name, size, type);
    return gz_.Write(std::string_view(h.data(), h.size()));
  }

  base::Status Pad(uint64_t size) {
    size_t rem = size % kBlock;
    if (rem == 0) return {};
    return gz_.Write(std::string(kBlock - rem, '\0'));
  }

  base::Status CopyFile(const DeployFile& f) {
    auto fd = OpenListed(f);
    if (!fd) return base::Fail(fd.error());
    uint64_t left = f.size;
    while (left > 0) {
      auto n = ReadUpTo(fd->get(), buf_.data(), static_cast<size_t>(std::min<uint64_t>(left, buf_.size())), f.diskPath);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(Changed(f));
      if (auto s = gz_.Write(std::string_view(buf_.data(), *n)); !s) return s;
      left -= *n;
    }
    char extra;
    auto more = ReadUpTo(fd->get(), &extra, 1, f.diskPath);
    if (!more) return base::Fail(more.error());
    if (*more != 0) return base::Fail(Changed(f));
    return {};
  }

  GzipWriter& gz_;
  std::vector<char> buf_ = std::vector<char>(kChunk);
};

}  // namespace

DeployFile DeployFile::InMemory(std::string name, std::string data) {
  DeployFile f;
  f.size = data.size();
  f.name = std::move(name);
  f.data = std::move(data);
  return f;
}

DeployFile DeployFile::OnDisk(std::string name, std::string diskPath, uint64_t size) {
  DeployFile f;
  f.name = std::move(name);
  f.diskPath = std::move(diskPath);
  f.size = size;
  return f;
}

base::Result<std::string> ReadContent(const DeployFile& f, uint64_t max) {
  if (f.size > max) return base::Fail(base::Errorf("%s is too large to read (%d bytes; max %d)", f.name, f.size, max));
  if (f.diskPath.empty()) return f.data;
  auto fd = OpenListed(f);
  if (!fd) return base::Fail(fd.error());
  std::string out(static_cast<size_t>(f.size), '\0');
  auto n = ReadUpTo(fd->get(), out.data(), out.size(), f.diskPath);
  if (!n) return base::Fail(n.error());
  char extra;
  auto more = ReadUpTo(fd->get(), &extra, 1, f.diskPath);
  if (!more) return base::Fail(more.error());
  if (*n != out.size() || *more != 0) return base::Fail(Changed(f));
  return out;
}

void SortDeployFiles(std::vector<DeployFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const DeployFile& a, const DeployFile& b) { return a.name < b.name; });
}

uint64_t TotalSize(const std::vector<DeployFile>& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

TarGz::~TarGz() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TarGz::TarGz(TarGz&& o) noexcept : path_(std::move(o.path_)), size_(o.size_) {
  o.path_.clear();
  o.size_ = 0;
}

TarGz& TarGz::operator=(TarGz&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    size_ = o.size_;
    o.path_.clear();
    o.size_ = 0;
  }
  return *this;
}

base::Result<TarGz> MakeTarGz(const std::vector<DeployFile>& files) {
  std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-package-XXXXXX");
  // mkstemp creates the file 0600, so the package is private from the start.
  base::Fd fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) return base::Fail(base::PathError("create package file", tmpl, errno));
  struct RemoveOnFailure {
    std::string path;
    ~RemoveOnFailure() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } guard{tmpl};
  GzipWriter gz(fd.get());
  TarWriter tar(gz);
  for (const auto& f : files) {
    if (auto s = tar.Add(f); !s) return base::Fail(s.error());
  }
  if (auto s = tar.Close(); !s) return base::Fail(s.error());
  if (auto s = gz.Finish(); !s) return base::Fail(s.error());
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", tmpl, errno));
  guard.path.clear();
  return TarGz(tmpl, gz.written());
}

}  // namespace quenlor::hosting
