#include "desktop/textutil/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "pkg/base/file.h"

namespace quenlor::desktop::textutil {
namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text && *text ? text : "unknown archive error");
}

/// The reader for the kind: the decompression is fixed, not guessed.
base::Status Configure(archive* in, ArchiveKind kind) {
  int rc = ARCHIVE_OK;
  switch (kind) {
    case ArchiveKind::kTarGz:
      rc = archive_read_append_filter(in, ARCHIVE_FILTER_GZIP);
      if (rc == ARCHIVE_OK) rc = archive_read_support_format_tar(in);
      break;
    case ArchiveKind::kTarZst:
      rc = archive_read_append_filter(in, ARCHIVE_FILTER_ZSTD);
      if (rc == ARCHIVE_OK) rc = archive_read_support_format_tar(in);
      break;
    case ArchiveKind::kTarBz2:
      rc = archive_read_append_filter(in, ARCHIVE_FILTER_BZIP2);
      if (rc == ARCHIVE_OK) rc = archive_read_support_format_tar(in);
      break;
    case ArchiveKind::kZip:
      rc = archive_read_support_format_zip(in);
      break;
  }
  if (rc != ARCHIVE_OK) return base::Fail(ArchiveError(in));
  return base::Ok();
}

/// The name with root in front; an absolute name is refused here, in
/// libarchive's words, as libarchive sees only absolute names once root is
/// in front (".." and writes through links it refuses itself).
base::Result<std::string> UnderRoot(const std::string& root, const char* name) {
  if (name[0] == '/') return base::Fail("Path is absolute");
  return root + "/" + name;
}

base::Status CopyData(archive* in, archive* out) {
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(in, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) return base::Ok();
    if (rc < ARCHIVE_WARN) return base::Fail(ArchiveError(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return base::Fail(ArchiveError(out));
  }
}

}  // namespace

base::Status ExtractByKind(const std::string& archive_path, const std::string& dest, ArchiveKind kind) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return base::Fail("out of memory");
  if (auto st = Configure(in.get(), kind); !st) return st;
  // No ARCHIVE_EXTRACT_OWNER or _PERM: files belong to the user and get the
  // umask; ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS would refuse every entry
  // once the folder is in front, so UnderRoot refuses absolute names.
  const int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
  archive_write_disk_set_options(out.get(), flags);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(in.get()));
  }
  if (auto st = base::MkdirAll(dest, 0755); !st) return st;
  // The folder's own path without links, so that only links made by the
  // archive count as writes through a link.
  char resolved[PATH_MAX];
  if (!::realpath(dest.c_str(), resolved)) return base::Fail(base::PathError("realpath", dest, errno));
  const std::string root = resolved;

  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Fail(ArchiveError(in.get()));
    const char* name = archive_entry_pathname(e);
    if (!name) return base::Fail(ArchiveError(in.get()));  // a name that cannot be read
    if (!*name) continue;
    // A bzip2 tar (the portable Git) has its links skipped: only files and
    // folders are written.
    if (kind == ArchiveKind::kTarBz2 && archive_entry_filetype(e) == AE_IFLNK) continue;
    auto path = UnderRoot(root, name);
    if (!path) return base::Fail(path.error());
    archive_entry_copy_pathname(e, path->c_str());
    if (const char* target = archive_entry_hardlink(e)) {
      auto link = UnderRoot(root, target);
      if (!link) return base::Fail(link.error());
      archive_entry_copy_hardlink(e, link->c_str());
    }
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN) return base::Fail(ArchiveError(out.get()));
    // Sizes are not always known ahead (a zip entry written as a stream), so
    // the data is read whatever the header says; an entry without any ends
    // at once.
    if (auto st = CopyData(in.get(), out.get()); !st) return st;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return base::Fail(ArchiveError(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return base::Fail(ArchiveError(out.get()));
  return base::Ok();
}

}  // namespace quenlor::desktop::textutil
