#include "agent/internal/storecopy/targz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"

namespace quenlor::storecopy {

/// The inflated tar stream that libarchive reads: gzip from memory or from
/// a file, counted against the bound.
struct TarGzReader::Source {
  z_stream z{};
  bool open = false;
  std::string_view in;         // memory still to inflate
  base::Fd file;               // or the file it comes from
  std::vector<unsigned char> file_buf;
  std::vector<unsigned char> out = std::vector<unsigned char>(256 * 1024);
  uint64_t total = 0, limit = 0;
  bool too_big = false, bad = false, ended = false;
  std::string why;  // what was wrong with the gzip stream

  ~Source() {
    if (open) inflateEnd(&z);
  }

  // More compressed input into z; false at its end or on a read error.
  bool Refill() {
    if (!file.valid()) {
      if (in.empty()) return false;
      const size_t n = std::min<size_t>(in.size(), 1u << 20);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(n);
      in.remove_prefix(n);
      return true;
    }
    if (file_buf.empty()) file_buf.resize(1u << 20);
    ssize_t n;
    do n = ::read(file.get(), file_buf.data(), file_buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) why = base::ErrnoError(errno).Wrap("read").message();
    if (n <= 0) return false;
    z.next_in = file_buf.data();
    z.avail_in = static_cast<uInt>(n);
    return true;
  }

  static la_ssize_t Read(::archive* a, void* self, const void** buf) {
    auto* s = static_cast<Source*>(self);
    if (s->ended) return 0;
    s->z.next_out = s->out.data();
    s->z.avail_out = static_cast<uInt>(s->out.size());
    while (s->z.avail_out == s->out.size()) {
      if (s->z.avail_in == 0 && !s->Refill()) {
        s->bad = true;
        if (s->why.empty()) s->why = "unexpected end of the stream";
        archive_set_error(a, EIO, "%s", s->why.c_str());
        return -1;
      }
      const int rc = inflate(&s->z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        s->ended = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        s->bad = true;
        s->why = s->z.msg ? s->z.msg : "invalid data";
        archive_set_error(a, EIO, "%s", s->why.c_str());
        return -1;
      }
    }
    const size_t n = s->out.size() - s->z.avail_out;
    s->total += n;
    if (s->limit > 0 && s->total > s->limit) {
      s->too_big = true;
      archive_set_error(a, EFBIG, "too big");
      return -1;
    }
    *buf = s->out.data();
    return static_cast<la_ssize_t>(n);
  }
};

namespace {

bool GzipMagic(const unsigned char* p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

}  // namespace

TarGzReader::TarGzReader(std::unique_ptr<Source> src) : src_(std::move(src)) {}

TarGzReader::~TarGzReader() {
  if (a_) archive_read_free(a_);
}

base::Error TarGzReader::Failure(std::string_view what) const {
  if (src_->too_big) {
    return base::Error(base::Errorf("the archive unpacks to more than %d bytes", src_->limit)).WithKind(std::string(kTooBig));
  }
  if (src_->bad) return base::Error("gzip: " + src_->why).WithKind(std::string(kInvalid));
  const char* text = a_ ? archive_error_string(a_) : nullptr;
  return base::Error(base::Errorf("tar: %s", text && *text ? text : what)).WithKind(std::string(kInvalid));
}

base::Result<std::unique_ptr<TarGzReader>> TarGzReader::Open(std::unique_ptr<Source> src) {
  std::unique_ptr<TarGzReader> r(new TarGzReader(std::move(src)));
  if (inflateInit2(&r->src_->z, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: out of memory");
  r->src_->open = true;
  r->a_ = archive_read_new();
  if (!r->a_) return base::Fail("out of memory");
  archive_read_support_format_tar(r->a_);
  if (archive_read_open(r->a_, r->src_.get(), nullptr, &Source::Read, nullptr) != ARCHIVE_OK) {
    return base::Fail(r->Failure("not a tar archive"));
  }
  return r;
}

base::Result<std::unique_ptr<TarGzReader>> TarGzReader::FromMemory(std::string_view gz, uint64_t max_tar) {
  if (!GzipMagic(reinterpret_cast<const unsigned char*>(gz.data()), gz.size())) {
    return base::Fail(base::Error("gzip: invalid header").WithKind(std::string(kInvalid)));
  }
  auto src = std::make_unique<Source>();
  src->in = gz;
  src->limit = max_tar;
  return Open(std::move(src));
}

base::Result<std::unique_ptr<TarGzReader>> TarGzReader::FromFile(const std::string& path, uint64_t max_tar) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  unsigned char magic[2];
  ssize_t n;
  do n = ::pread(fd.get(), magic, sizeof magic, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::PathError("read", path, errno));
  if (!GzipMagic(magic, static_cast<size_t>(n))) {
    return base::Fail(base::Error("gzip: invalid header").WithKind(std::string(kInvalid)));
  }
  auto src = std::make_unique<Source>();
  src->file = std::move(fd);
  src->limit = max_tar;
  return Open(std::move(src));
}

base::Result<std::optional<TarEntry>> TarGzReader::Next() {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarEntry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(Failure("invalid header"));
  TarEntry out;
  const char* name = archive_entry_pathname(e);
  if (name) out.path = name;
  const mode_t type = archive_entry_filetype(e);
  const bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr || type == AE_IFLNK;
  if (link) {
    out.kind = TarEntry::Kind::kLink;
  } else if (type == AE_IFREG) {
    out.kind = TarEntry::Kind::kFile;
  } else if (type == AE_IFDIR) {
    out.kind = TarEntry::Kind::kDir;
  }
  if (archive_entry_size_is_set(e)) {
    const la_int64_t size = archive_entry_size(e);
    if (size < 0) return base::Fail(base::Error("tar: invalid size").WithKind(std::string(kInvalid)));
    out.size = static_cast<uint64_t>(size);
  }
  out.perm = archive_entry_perm(e);
  out.sparse = archive_entry_sparse_count(e) > 0;
  return out;
}

base::Result<size_t> TarGzReader::Read(char* buf, size_t n) {
  const la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return base::Fail(Failure("invalid data"));
  return static_cast<size_t>(got);
}

}  // namespace quenlor::storecopy
