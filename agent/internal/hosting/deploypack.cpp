#include "agent/internal/hosting/deploypack.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"

namespace quenlor::hosting {
namespace {

/// The read and write buffers of the packer: small, whatever the package's size.
constexpr size_t kChunk = 256 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

/// Names are UTF-8 whatever the process's locale: libarchive reads them in
/// the calling thread's character set, which in the C locale is ASCII, and
/// would then mark every other name as raw bytes in its extended header.
class Utf8Names {
 public:
  Utf8Names() : loc_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (loc_) old_ = ::uselocale(loc_);
  }
  ~Utf8Names() {
    if (!loc_) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t loc_;
  locale_t old_{};
};

/// pax where a name or a size asks for it, every entry a 0644 regular file
/// of user 0/0 at the epoch, and a gzip header without a name or a time.
class Packer {
 public:
  explicit Packer(int fd) : a_(archive_write_new()) {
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
    base::Fd in;
    if (!f.diskPath.empty()) {
      auto opened = OpenListed(f);
      if (!opened) return base::Fail(opened.error());
      in = std::move(*opened);
    }
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    if (archive_write_header(a_.get(), e.get()) < ARCHIVE_WARN) return Failed("tar: " + f.name);
    if (f.diskPath.empty()) return Write(f.data);
    return CopyListed(f, in.get(), buf_, [this](std::string_view piece) { return Write(piece); });
  }

  /// Ends the archive and flushes the gzip stream.
  base::Status Close() {
    if (!ok_) return Failed("tar: can't start the archive");
    ok_ = false;
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failed("write package");
    return {};
  }

 private:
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

  std::unique_ptr<struct archive, ArchiveFree> a_;
  bool ok_ = false;
  std::vector<char> buf_ = std::vector<char>(kChunk);
};

}  // namespace

base::Status WriteTarGz(int fd, const std::vector<DeployFile>& files) {
  Utf8Names utf8;
  Packer tar(fd);
  for (const auto& f : files) {
    if (auto s = tar.Add(f); !s) return s;
  }
  return tar.Close();
}

}  // namespace quenlor::hosting
