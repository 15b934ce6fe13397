#include "agent/internal/hosting/deployfile.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::hosting {

namespace {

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

/// A gzip tar stream into a file descriptor: pax where a name or a size asks
/// for it, every entry a 0644 regular file of user 0/0 at the epoch, and a
/// gzip header without a name or a time, so the same list gives the same bytes.
class TarGzWriter {
 public:
  explicit TarGzWriter(int fd) : a_(archive_write_new()) {
    if (!a_) return;
    ok_ = archive_write_set_format_pax_restricted(a_.get()) == ARCHIVE_OK &&
          archive_write_add_filter_gzip(a_.get()) == ARCHIVE_OK &&
          archive_write_set_filter_option(a_.get(), "gzip", "timestamp", nullptr) == ARCHIVE_OK &&
          archive_write_set_bytes_per_block(a_.get(), static_cast<int>(kChunk)) == ARCHIVE_OK &&
          archive_write_set_bytes_in_last_block(a_.get(), 1) == ARCHIVE_OK &&
          archive_write_open_fd(a_.get(), fd) == ARCHIVE_OK;
  }

  base::Status Add(const DeployFile& f) {
    if (!ok_) return Failed("tar: can't start the archive");
    // Content held in memory is what it is, whatever size says.
    const uint64_t size = f.diskPath.empty() ? f.data.size() : f.size;
    // A file on disk is opened before its header goes out, so one that is
    // gone or changed leaves no entry behind.
    base::Fd fd;
    if (!f.diskPath.empty()) {
      auto opened = OpenListed(f);
      if (!opened) return base::Fail(opened.error());
      fd = std::move(*opened);
    }
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) return Failed("tar: " + f.name);
    if (f.diskPath.empty()) return Write(f.data);
    return CopyFile(f, fd.get());
  }

  /// Ends the archive and flushes the gzip stream.
  base::Status Close() {
    if (!ok_) return Failed("tar: can't start the archive");
    ok_ = false;
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failed("write package");
    return {};
  }

 private:
  struct Free {
    void operator()(struct archive* a) const { archive_write_free(a); }
  };

  base::Status Failed(std::string_view what) {
    const char* msg = a_ ? archive_error_string(a_.get()) : nullptr;
    return base::Fail(base::Errorf("%s: %s", what, msg ? msg : "out of memory"));
  }

  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_.get(), data.data(), data.size());
      if (n <= 0) return Failed("write package");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Status CopyFile(const DeployFile& f, int fd) {
    uint64_t left = f.size;
    while (left > 0) {
      auto n = ReadUpTo(fd, buf_.data(), static_cast<size_t>(std::min<uint64_t>(left, buf_.size())), f.diskPath);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(Changed(f));
      if (auto s = Write(std::string_view(buf_.data(), *n)); !s) return s;
      left -= *n;
    }
    char extra;
    auto more = ReadUpTo(fd, &extra, 1, f.diskPath);
    if (!more) return base::Fail(more.error());
    if (*more != 0) return base::Fail(Changed(f));
    return {};
  }

  std::unique_ptr<struct archive, Free> a_;
  bool ok_ = false;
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
  {
    TarGzWriter tar(fd.get());
    for (const auto& f : files) {
      if (auto s = tar.Add(f); !s) return base::Fail(s.error());
    }
    if (auto s = tar.Close(); !s) return base::Fail(s.error());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", tmpl, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", tmpl, errno));
  guard.path.clear();
  return TarGz(tmpl, static_cast<uint64_t>(st.st_size));
}

}  // namespace quenlor::hosting
