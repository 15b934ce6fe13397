#include "agent/internal/offlineexport/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"

namespace quenlor::offlineexport {
namespace {

constexpr int kBufferBytes = 1 << 20;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

base::Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Error(std::string(what) + ": " + (msg ? msg : "archive error"));
}

base::Status writeAll(const std::string& part, const std::string& exportDir, const std::vector<std::string>& names) {
  base::Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return base::Fail(base::PathError("create", part, errno));
  std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
  if (!a) return base::Fail("create the archive: out of memory");
  // Written in 1 MiB blocks; the last one is not padded out to a whole block.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), kBufferBytes) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), out.get()) != ARCHIVE_OK)
    return base::Fail(archiveError(a.get(), "open " + part));

  std::string buf(64 * 1024, '\0');
  for (const auto& name : names) {
    const std::string path = base::JoinPath(exportDir, name);
    // A link in the export folder is not followed: the archive carries
    // only files the export itself wrote.
    base::Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return base::Fail(base::PathError("open", path, errno));
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return base::Fail(archiveError(a.get(), name));
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(in.get(), buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::PathError("read", path, errno));
      if (n == 0) return base::Fail(path + " shrank while it was packed");
      if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) != n)
        return base::Fail(archiveError(a.get(), name));
      left -= n;
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return base::Fail(archiveError(a.get(), "finish " + part));
  if (::fsync(out.get()) != 0) return base::Fail(base::PathError("sync", part, errno));
  if (::close(out.release()) != 0) return base::Fail(base::PathError("close", part, errno));
  return base::Ok();
}

}  // namespace

base::Result<uint64_t> WriteTar(const std::string& archive, const std::string& exportDir,
                                const std::vector<std::string>& names) {
  const std::string part = archive + ".part";
  if (auto st = writeAll(part, exportDir, names); !st) {
    ::unlink(part.c_str());
    return base::Fail(st.error());
  }
  struct stat st;
  if (::rename(part.c_str(), archive.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return base::Fail(base::PathError("rename", part, err));
  }
  if (::stat(archive.c_str(), &st) != 0) return base::Fail(base::PathError("stat", archive, errno));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace quenlor::offlineexport
