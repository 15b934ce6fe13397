#include "agent/internal/publish/packwriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"

namespace quenlor::publish {
namespace {

// The gzip stream goes out in 1 MiB writes; the last one is not padded.
constexpr int kBlockBytes = 1 << 20;
// Pieces of a file's content read at once.
constexpr size_t kReadBytes = 256 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryFree>;

base::Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Error(std::string(what) + ": " + (msg ? msg : "archive error"));
}

class Writer final : public PackWriter {
 public:
  explicit Writer(struct archive* a) : a_(a), buf_(kReadBytes, '\0') {}

  base::Status AddData(const std::string& name, const struct stat& st, std::string_view data) override {
    Entry e = entry(name, st);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return base::Fail(archiveError(a_.get(), name));
    size_t off = 0;
    while (off < data.size()) {
      la_ssize_t n = archive_write_data(a_.get(), data.data() + off, data.size() - off);
      if (n <= 0) return base::Fail(archiveError(a_.get(), name));
      off += static_cast<size_t>(n);
    }
    return base::Ok();
  }

  base::Status AddFile(const std::string& name, const std::string& path, const struct stat& st,
                       const std::string& target) override {
    Entry e = entry(name, st);
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_filetype(e.get(), AE_IFLNK);
      archive_entry_set_size(e.get(), 0);
      archive_entry_copy_symlink(e.get(), target.c_str());
      if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return base::Fail(archiveError(a_.get(), name));
      return base::Ok();
    }
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_size(e.get(), st.st_size);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return base::Fail(archiveError(a_.get(), name));
    // Once the header is out, the entry must get all its bytes: a file that
    // can't be read, or shrank, fails the whole archive.
    base::Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return base::Fail(base::PathError("open", path, errno));
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(in.get(), buf_.data(), static_cast<size_t>(std::min<int64_t>(left, kReadBytes)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::PathError("read", path, errno));
      if (n == 0) return base::Fail(path + " shrank while it was packed");
      if (archive_write_data(a_.get(), buf_.data(), static_cast<size_t>(n)) != n)
        return base::Fail(archiveError(a_.get(), name));
      left -= n;
    }
    return base::Ok();
  }

  base::Status Close() override {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return base::Fail(archiveError(a_.get(), "finish the archive"));
    return base::Ok();
  }

 private:
  static Entry entry(const std::string& name, const struct stat& st) {
    Entry e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // Owner and group are this computer's business, not the cloud Mac's.
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    return e;
  }

  std::unique_ptr<struct archive, ArchiveFree> a_;
  std::string buf_;
};

}  // namespace

base::Result<std::unique_ptr<PackWriter>> openPackWriter(int fd) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a) return base::Fail("create the archive: out of memory");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), kBlockBytes) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
    return base::Fail(archiveError(a.get(), "open the archive"));
  return std::unique_ptr<PackWriter>(new Writer(a.release()));
}

}  // namespace quenlor::publish
